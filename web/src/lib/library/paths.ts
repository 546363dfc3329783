// Path lists of an import: which files count, which previews to leave out,
// and which folder received the most files. Pure functions over texts.
import { folderOf } from '$lib/stores/app';

export const IMPORTABLE_EXTENSIONS: ReadonlySet<string> = new Set(['jpg', 'jpeg', 'png', 'dng', 'tif', 'tiff']);
export const PREVIEW_EXTENSIONS: ReadonlySet<string> = new Set(['jpg', 'jpeg', 'png']);

/** The last component of a path ("\" counts as "/"). */
export function fileNameOf(path: string): string {
  const p = path.replaceAll('\\', '/');
  return p.slice(p.lastIndexOf('/') + 1);
}

/** The text after the last "." of the file name, in lower case ('' without one). */
export function extensionOf(path: string): string {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

/** The paths whose file name does not start with "." and whose extension is importable. */
export function filterImportable(paths: readonly string[]): string[] {
  return paths.filter((p) => {
    const name = fileNameOf(p);
    return !name.startsWith('.') && IMPORTABLE_EXTENSIONS.has(extensionOf(p));
  });
}

/** "<folder>/<stem>" in lower case: the stem is the name up to its last "." (after the first character). */
function stemKey(path: string): string {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return `${folderOf(path)}/${stem}`.toLowerCase();
}

/** Without the preview files (JPEG, PNG) that sit beside a master of the same name; order kept. */
export function dropPreviewJpgs(paths: readonly string[]): string[] {
  const masters = new Set<string>();
  const preview = paths.map((p) => PREVIEW_EXTENSIONS.has(extensionOf(p)));
  paths.forEach((p, i) => {
    if (!preview[i]) masters.add(stemKey(p));
  });
  if (masters.size === 0) return [...paths];
  return paths.filter((p, i) => !preview[i] || !masters.has(stemKey(p)));
}

/** Several path lists joined, keeping the first occurrence of each path. */
export function mergeListings(lists: readonly (readonly string[])[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const list of lists) {
    for (const p of list) {
      if (seen.has(p)) continue;
      seen.add(p);
      out.push(p);
    }
  }
  return out;
}

/** The folder named most often; a tie goes to the folder whose last occurrence comes later. null for none. */
export function winningFolder(folders: readonly string[]): string | null {
  const count = new Map<string, number>();
  const last = new Map<string, number>();
  folders.forEach((f, i) => {
    count.set(f, (count.get(f) ?? 0) + 1);
    last.set(f, i);
  });
  let best: string | null = null;
  for (const [f, n] of count) {
    if (best === null) {
      best = f;
      continue;
    }
    const bn = count.get(best)!;
    if (n > bn || (n === bn && last.get(f)! > last.get(best)!)) best = f;
  }
  return best;
}
