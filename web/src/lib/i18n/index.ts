// Every text the page shows comes from these catalogs, looked up by a dotted
// key in the current language. Texts from the native side (command errors) are
// shown as they arrive and are never translated.
import { derived, get, writable } from 'svelte/store';
import en, { type MessageKey } from './en';
import ja from './ja';
import ko from './ko';
import zh from './zh';
import zhHant from './zh-Hant';

export type { MessageKey };

export type LanguageId = 'en' | 'zh' | 'zh-Hant' | 'ja' | 'ko';

/** The languages in the order the Settings menu lists them, each labelled in itself. */
export const LANGUAGES: readonly { id: LanguageId; label: string }[] = [
  { id: 'en', label: 'English' },
  { id: 'zh', label: '简体中文' },
  { id: 'zh-Hant', label: '繁體中文' },
  { id: 'ja', label: '日本語' },
  { id: 'ko', label: '한국어' }
];

export const CATALOGS: Readonly<Record<LanguageId, Readonly<Record<string, string>>>> = {
  en,
  zh,
  'zh-Hant': zhHant,
  ja,
  ko
};

export function isLanguage(id: unknown): id is LanguageId {
  return typeof id === 'string' && Object.prototype.hasOwnProperty.call(CATALOGS, id);
}

export type Values = Record<string, string | number | boolean | null | undefined>;

/**
 * The text of a key in a language: that language's text, else the English one,
 * else the key itself. Each value, in the order given, replaces every "{name}"
 * marker of its name; markers without a value stay, values without a marker
 * are ignored. Numbers go in as plain decimals.
 */
export function lookup(lang: string, key: string, values?: Values): string {
  const own = isLanguage(lang) ? CATALOGS[lang][key] : undefined;
  let text = own ?? CATALOGS.en[key] ?? key;
  if (!values) return text;
  for (const [name, value] of Object.entries(values)) {
    text = text.split(`{${name}}`).join(String(value));
  }
  return text;
}

/** The current language; "en" when the page starts. */
export const locale = writable<LanguageId>('en');

export type Translate = (key: MessageKey, values?: Values) => string;

/** The translation function of the current language; screens read texts through it. */
export const t = derived<typeof locale, Translate>(
  locale,
  (lang) => (key: MessageKey, values?: Values) => lookup(lang, key, values)
);

/** Translation for code outside a screen: reads the language at the moment of the call. */
export function translate(key: MessageKey, values?: Values): string {
  return lookup(get(locale), key, values);
}
