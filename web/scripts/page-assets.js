// Build-time files of the page that do not come from the sources:
//   /fonts/SplineSansMono-wght.ttf     the variable font, unpacked from the npm package's WOFF2
//   /fonts/SplineSansMono-OFL.txt      the font's licence, as the package ships it
//   /licenses/THIRD_PARTY_NOTICES.txt  the licences of every package whose code ends up in the page
//
// The notices are collected from the modules the client bundle really contains, so
// a dependency that is only used at build time never appears and a new runtime one
// always does.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, sep } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

const FONT_PACKAGE = '@fontsource-variable/spline-sans-mono';
const FONT_FILE = 'files/spline-sans-mono-latin-wght-normal.woff2';
const SEPARATOR = '='.repeat(78);

/** Root folder of an installed package, found from this folder. */
function packageRoot(name) {
  return dirname(require.resolve(`${name}/package.json`, { paths: [process.cwd()] }));
}

/** The package of a module id inside node_modules, {name, root}, or null. */
export function packageOfModule(id) {
  const clean = id.replace(/^\0/, '').split('?')[0].split(sep).join('/');
  const marker = '/node_modules/';
  const at = clean.lastIndexOf(marker);
  if (at < 0) return null;
  const parts = clean.slice(at + marker.length).split('/');
  const depth = parts[0].startsWith('@') ? 2 : 1;
  if (parts.length <= depth || !parts[0]) return null;
  const name = parts.slice(0, depth).join('/');
  return { name, root: clean.slice(0, at + marker.length) + name };
}

function licenceText(root, name) {
  const file = readdirSync(root).find((f) => /^licen[cs]e(\.(md|txt))?$/i.test(f));
  if (!file) throw new Error(`page notices: package ${name} ships no licence file`);
  return readFileSync(join(root, file), 'utf8').trim();
}

/** The notices text for the given packages (name -> root folder), in name order. */
export function noticesText(packages) {
  const lines = [
    'Vantrel',
    '',
    'The page of Vantrel contains the open-source components below. Each of them is',
    'used under its own licence, whose full text follows its name.',
    ''
  ];
  for (const [name, root] of [...packages].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
    const { version } = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));
    lines.push(SEPARATOR, `== ${name} ${version} ==`, '', licenceText(root, name), '');
  }
  return lines.join('\n');
}

/** The variable TrueType font, unpacked from the package's WOFF2 with woff2_decompress. */
function fontBytes() {
  const src = join(packageRoot(FONT_PACKAGE), FONT_FILE);
  const work = mkdtempSync(join(tmpdir(), 'vantrel-font-'));
  try {
    const copy = join(work, 'font.woff2');
    copyFileSync(src, copy);
    try {
      execFileSync('woff2_decompress', [copy], { stdio: 'pipe' });
    } catch (err) {
      throw new Error(
        `page font: woff2_decompress failed (${err.message}); the Debian package woff2 provides it`
      );
    }
    const ttf = join(work, 'font.ttf');
    if (!existsSync(ttf)) throw new Error('page font: woff2_decompress wrote no font.ttf');
    return readFileSync(ttf);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

// The page must work with no network: no file of it may name an outside address.
// XML namespace names are identifiers, never fetched.
const OUTSIDE = /\b(?:https?:)?\/\/(?!www\.w3\.org\/)[a-z0-9.-]+\.[a-z]{2,}/i;
// The UI runtime's error messages carry links to its documentation; the error
// code in front of them says the same offline.
const RUNTIME_DOC_LINK = /https:\/\/svelte\.dev\/e\//g;

/** The outside address a built text names, or null. */
export function outsideAddress(text) {
  const m = OUTSIDE.exec(text);
  return m ? m[0] : null;
}

/** Vite plugin that adds the font, its licence and the notices to the client build. */
export function pageAssets() {
  let clientBuild = false;
  return {
    name: 'vantrel-page-assets',
    apply: 'build',
    configResolved(config) {
      clientBuild = !config.build.ssr;
    },
    renderChunk(code) {
      if (!code.includes('https://svelte.dev/e/')) return null;
      return { code: code.replace(RUNTIME_DOC_LINK, 'svelte error '), map: null };
    },
    generateBundle(_options, bundle) {
      for (const item of Object.values(bundle)) {
        const text = item.type === 'chunk' ? item.code : typeof item.source === 'string' ? item.source : null;
        const found = text === null ? null : outsideAddress(text);
        if (found && clientBuild) this.error(`${item.fileName} names the outside address ${found}`);
      }
      if (!clientBuild) return;
      const packages = new Map([[FONT_PACKAGE, packageRoot(FONT_PACKAGE)]]);
      for (const item of Object.values(bundle)) {
        if (item.type !== 'chunk') continue;
        for (const id of item.moduleIds ?? Object.keys(item.modules ?? {})) {
          const pkg = packageOfModule(id);
          if (pkg && !packages.has(pkg.name)) packages.set(pkg.name, pkg.root);
        }
      }
      this.emitFile({ type: 'asset', fileName: 'fonts/SplineSansMono-wght.ttf', source: fontBytes() });
      this.emitFile({
        type: 'asset',
        fileName: 'fonts/SplineSansMono-OFL.txt',
        source: licenceText(packageRoot(FONT_PACKAGE), FONT_PACKAGE) + '\n'
      });
      this.emitFile({
        type: 'asset',
        fileName: 'licenses/THIRD_PARTY_NOTICES.txt',
        source: noticesText(packages)
      });
    }
  };
}
