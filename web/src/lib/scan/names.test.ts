import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { LANGUAGES, locale } from '$lib/i18n';
// The test runner is Node: its time zone follows TZ.
declare const process: { env: Record<string, string | undefined> };

import { defaultPhotoName, defaultRollName, homeFromRollsDir, rollLabel, scannerName, shownFolder } from './names';

describe('scannerName', () => {
  it.each([
    [' PLUSTEK ', ' OpticFilm 8200i (v1) ', 'Plustek OpticFilm 8200i'],
    ['EPSON', 'Perfection V600 (V12)', 'Epson Perfection V600'],
    ['HP', 'ScanJet', 'HP ScanJet'],
    ['Noname', 'frontend-tester (v) ', 'Noname frontend-tester (v)'],
    ['', ' Solo (v2)', 'Solo'],
    ['  ', '', ''],
    [null, null, '']
  ])('%j %j gives %j', (vendor, model, want) => {
    expect(scannerName({ vendor, model })).toBe(want);
  });
});

describe('default names', () => {
  const saved = process.env.TZ;
  beforeAll(() => {
    // Far east of UTC: a UTC-based date would give 4 March.
    process.env.TZ = 'Pacific/Kiritimati';
  });
  afterAll(() => {
    process.env.TZ = saved;
    locale.set('en');
  });

  it.each(LANGUAGES.map((l) => l.id))('the roll name is English and local in %s', (lang) => {
    locale.set(lang);
    expect(get(locale)).toBe(lang);
    expect(defaultRollName(new Date('2025-03-04T11:00:00Z'))).toBe('Roll – 5 March 2025');
    expect(defaultRollName(new Date('2024-12-30T10:30:00Z'))).toBe('Roll – 31 December 2024');
  });

  it.each([
    ['Roll – 5 March 2025', 0, 'Roll – 5 March 2025 – 01'],
    ['  Summer  ', 9, 'Summer – 10'],
    ['   ', 1, 'Photo – 02'],
    ['', 99, 'Photo – 100']
  ])('%j at %i gives %j', (roll, i, want) => {
    expect(defaultPhotoName(roll, i)).toBe(want);
  });
});

describe('rollLabel', () => {
  const opts = { locale: 'en-US', timeZone: 'Asia/Tokyo' };
  it.each([
    ['/h/Pictures/Vantrel/.Unsaved scans/2025-03-05T09-07-00Z', 'Mar 5, 6:07 PM'],
    ['/h/Pictures/Vantrel/.Unsaved scans/2025-03-05T09-07-00Z 2/', 'Mar 5, 6:07 PM'],
    ['/h/rolls/Summer 2024', 'Summer 2024'],
    ['/h/rolls/2025-02-31T09-07-00Z', '2025-02-31T09-07-00Z'],
    ['/h/rolls/2025-03-05T25-07-00Z', '2025-03-05T25-07-00Z']
  ])('%s', (path, want) => {
    expect(rollLabel(path, opts).replace(/\u202f/g, ' ')).toBe(want);
  });
});

describe('home folder', () => {
  it('is the default rolls folder less /Pictures/Vantrel', () => {
    const home = homeFromRollsDir('/home/ada/Pictures/Vantrel');
    expect(home).toBe('/home/ada');
    expect(shownFolder('/home/ada/Pictures/Vantrel/Summer', home)).toBe('~/Pictures/Vantrel/Summer');
    expect(shownFolder('/home/adam/Pictures', home)).toBe('/home/adam/Pictures');
    expect(shownFolder('/home/ada', home)).toBe('~');
    expect(homeFromRollsDir('/srv/photos')).toBe('');
    expect(shownFolder('/srv/photos', '')).toBe('/srv/photos');
  });
});
