import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { CATALOGS, LANGUAGES, locale, lookup, t, translate, type LanguageId } from './index';

const en = CATALOGS.en;
const ENGLISH_ONLY = new Set(['app.tab.finish', 'scan.cancelling', 'scan.cancellingShort']);
const OTHERS = LANGUAGES.map((l) => l.id).filter((id) => id !== 'en');
const markers = (text: string) => [...text.matchAll(/\{([a-zA-Z.]+)\}/g)].map((m) => m[1]).sort();
const PLACEHOLDERS = new Set([
  'action', 'count', 'current', 'detail', 'dir', 'done', 'failed', 'frame', 'hue', 'imageOrImages', 'index',
  'label', 'mb', 'n', 'name', 'percent', 'plural', 'px', 'sat', 'selected', 'skipped', 'total', 'version', 'what'
]);

describe('catalogs', () => {
  it('keys are dotted lowerCamelCase segments and use only the known placeholders', () => {
    for (const [key, text] of Object.entries(en)) {
      expect(key).toMatch(/^[a-z][a-zA-Z0-9_]*(\.[a-zA-Z0-9_]+)+$/);
      for (const m of markers(text)) expect(PLACEHOLDERS, `${key} uses {${m}}`).toContain(m);
    }
  });

  it.each(OTHERS)('%s holds every English key but the English-only three, and nothing else', (lang) => {
    const own = new Set(Object.keys(CATALOGS[lang as LanguageId]));
    const want = Object.keys(en).filter((k) => !ENGLISH_ONLY.has(k));
    expect([...own].sort()).toEqual(want.sort());
  });

  it.each(OTHERS)('%s carries the same markers as English ({plural} only in English)', (lang) => {
    const cat = CATALOGS[lang as LanguageId];
    for (const [key, text] of Object.entries(cat)) {
      const want = markers(en[key]).filter((m) => m !== 'plural');
      expect(markers(text), `${lang} ${key}`).toEqual(want);
      if (en[key].includes('Vantrel')) expect(text, `${lang} ${key}`).toContain('Vantrel');
      expect(text.trim(), `${lang} ${key}`).not.toBe('');
    }
  });
  it.each(LANGUAGES.map((l) => l.id))('%s names no other system than the one Vantrel runs on', (lang) => {
    for (const [key, text] of Object.entries(CATALOGS[lang as LanguageId])) {
      expect(text, `${lang} ${key}`).not.toMatch(/\bmac(os)?\b/i);
      // A Command-key cap is only right beside its Ctrl counterpart.
      if (text.includes('⌘')) expect(text, `${lang} ${key}`).toContain('⌘/Ctrl');
    }
  });
});

describe('lookup', () => {
  it('falls back to English, then to the key itself', () => {
    expect(lookup('zh-Hant', 'app.tab.finish')).toBe('Ready to save');
    expect(lookup('zh-Hant', 'app.tab.scan')).not.toBe('Scan');
    expect(lookup('ja', 'foo.bar')).toBe('foo.bar');
    expect(lookup('fr', 'app.tab.library')).toBe('Library');
  });

  it('inserts values as plain decimals and leaves other markers alone', () => {
    expect(lookup('en', 'toast.settingsAppliedN', { count: 0 })).toBe('Settings applied to 0 images');
    expect(lookup('en', 'toast.settingsAppliedN', { nothing: 5 })).toBe('Settings applied to {count} images');
    expect(lookup('en', 'progress.developing', { current: 1234, total: 0.5 })).toBe(
      'Getting photos ready: 1234 of 0.5…'
    );
    expect(lookup('en', 'grid.imageCount', { count: 1, plural: '' })).toBe('1 image');
    expect(lookup('en', 'grid.imageCount', { count: 2, plural: 's' })).toBe('2 images');
    expect(lookup('ja', 'grid.imageCount', { count: 1, plural: '' })).toBe('1 枚の画像');
    expect(lookup('en', 'app.tab.scan', { count: 3 })).toBe('Scan');
  });

  it('follows the locale in t, and translate reads it at the moment of the call', () => {
    locale.set('ja');
    const shown = translate('toast.settingsCopied');
    locale.set('en');
    expect(shown).toBe(CATALOGS.ja['toast.settingsCopied']);
    expect(get(t)('toast.settingsCopied')).toBe('Settings copied');
    locale.set('ko');
    expect(get(t)('app.tab.library')).toBe(CATALOGS.ko['app.tab.library']);
    locale.set('en');
  });
});
