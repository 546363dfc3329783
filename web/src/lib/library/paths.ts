// Path lists of an import: which files count, which previews to leave out,
// and which folder received the most files. Pure functions over texts.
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

/**
 * The parts of a path the preview rule needs: whether it has a preview
 * extension, and its key "<folder>/<stem>" in lower case (the stem is the
 * name up to its last ".", the whole name when it has none after its first
 * character).
 */
function previewParts(path: string): { preview: boolean; key: string } {
  const p = path.includes('\\') ? path.replaceAll('\\', '/') : path;
  const slash = p.lastIndexOf('/');
  const dot = p.lastIndexOf('.');
  const hasDot = dot > slash + 1;
  const ext = dot > slash ? p.slice(dot + 1).toLowerCase() : '';
  const folder = slash < 0 ? '' : p.slice(0, slash);
  const stem = hasDot ? p.slice(slash + 1, dot) : p.slice(slash + 1);
  return { preview: PREVIEW_EXTENSIONS.has(ext), key: `${folder}/${stem}`.toLowerCase() };
}

/** Without the preview files (JPEG, PNG) that sit beside a master of the same name; order kept. */
export function dropPreviewJpgs(paths: readonly string[]): string[] {
  const parts = paths.map(previewParts);
  const masters = new Set<string>();
  for (const part of parts) if (!part.preview) masters.add(part.key);
  if (masters.size === 0) return [...paths];
  return paths.filter((_, i) => !parts[i].preview || !masters.has(parts[i].key));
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
