// Names the scan screens show and make: the scanner's name, the label of an
// unfinished roll, the default names of a roll and its photos, and a folder
// written with "~" for the home folder.
import type { ScannerStatus } from '$lib/client/types';

const MONTHS = [
  'January',
  'February',
  'March',
  'April',
  'May',
  'June',
  'July',
  'August',
  'September',
  'October',
  'November',
  'December'
];

/** "Vendor Model": a shouting vendor name is calmed, a trailing "(v1.2)"-style mark dropped. */
export function scannerName(status: Pick<ScannerStatus, 'vendor' | 'model'>): string {
  let vendor = (status.vendor ?? '').trim();
  if (vendor.length > 3 && vendor === vendor.toUpperCase() && vendor !== vendor.toLowerCase()) {
    vendor = vendor[0] + vendor.slice(1).toLowerCase();
  }
  const model = (status.model ?? '').trim().replace(/\s*\(v\d+\)$/i, '');
  return [vendor, model].filter((p) => p !== '').join(' ');
}

const ROLL_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2})-(\d{2})-(\d{2})Z/;

/**
 * The label of a roll in the list of unfinished rolls: its folder name, or,
 * for a working roll named by its UTC start time, that moment in local time.
 * `locale` and `timeZone` default to the web view's own.
 */
export function rollLabel(path: string, opts: { locale?: string; timeZone?: string } = {}): string {
  const name = path.replace(/\/+$/, '').split('/').pop() ?? '';
  const m = ROLL_TIME.exec(name);
  if (!m) return name;
  const [, y, mo, d, h, mi, s] = m.map(Number);
  const ms = Date.UTC(y, mo - 1, d, h, mi, s);
  const date = new Date(ms);
  // Reject what Date.UTC quietly rolls over (month 13, 31 February, hour 25...).
  if (
    !Number.isFinite(ms) ||
    date.getUTCFullYear() !== y ||
    date.getUTCMonth() !== mo - 1 ||
    date.getUTCDate() !== d ||
    date.getUTCHours() !== h ||
    date.getUTCMinutes() !== mi ||
    date.getUTCSeconds() !== s
  ) {
    return name;
  }
  return new Intl.DateTimeFormat(opts.locale, {
    month: 'short',
    day: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
    timeZone: opts.timeZone
  }).format(date);
}

/** "Roll – 5 March 2025": the day of `date` in local time, the month in English in every language. */
export function defaultRollName(date: Date): string {
  return `Roll – ${date.getDate()} ${MONTHS[date.getMonth()]} ${date.getFullYear()}`;
}

/** "<roll name> – 01" for the photo at position `index` (from 0); "Photo" stands in for an empty roll name. */
export function defaultPhotoName(rollName: string, index: number): string {
  const base = rollName.trim() || 'Photo';
  return `${base} – ${String(index + 1).padStart(2, '0')}`;
}

const ROLLS_SUFFIX = '/Pictures/Vantrel';

/** The home folder, from the default rolls folder ("<home>/Pictures/Vantrel"); empty when it has another form. */
export function homeFromRollsDir(rollsDir: string): string {
  const d = rollsDir.replace(/\/+$/, '');
  return d.endsWith(ROLLS_SUFFIX) ? d.slice(0, -ROLLS_SUFFIX.length) : '';
}

/** A folder with a leading home folder written as "~". */
export function shownFolder(folder: string, home: string): string {
  if (home === '' || home === '/') return folder;
  if (folder === home) return '~';
  if (folder.startsWith(home + '/')) return '~' + folder.slice(home.length);
  return folder;
}
