// Build-time files of the page that do not come from the sources:
//   /fonts/SplineSansMono-wght.ttf     the variable font, unpacked from the npm package's WOFF2
//   /fonts/SplineSansMono-OFL.txt      the font's licence, as the package ships it
//   /licenses/THIRD_PARTY_NOTICES.txt  the licences of every package whose code ends up in the page,
//                                      then those of the native libraries the executable links
//   /licenses/credits.json             the About dialog's credits: every component above with its
//                                      licence name and, when its package data names one, its web page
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

/** The notices text for the given packages (name -> root folder), in name order, then the native components. */
export function noticesText(packages, natives = []) {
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
  for (const n of natives) lines.push(SEPARATOR, `== ${n.name} ${n.version} ==`, '', n.text, '');
  return lines.join('\n');
}

// The native libraries the executable links (the find_package and
// pkg_check_modules lines of the CMake files) and the scanner daemon it runs,
// each by the Debian package whose data names its version, web page and
// licence. Keep it in step with the CMake files.
export const NATIVE_COMPONENTS = [
  { name: 'GTK', deb: 'libgtk-3-dev', group: 'applicationUi' },
  { name: 'WebKitGTK', deb: 'libwebkit2gtk-4.1-dev', group: 'applicationUi' },
  { name: 'libsoup', deb: 'libsoup-3.0-dev', group: 'applicationUi' },
  { name: 'GLib', deb: 'libglib2.0-dev', group: 'applicationUi' },
  { name: 'libtiff', deb: 'libtiff-dev', group: 'imagePipeline' },
  { name: 'libjpeg-turbo', deb: 'libjpeg62-turbo-dev', group: 'imagePipeline' },
  { name: 'libpng', deb: 'libpng-dev', group: 'imagePipeline' },
  { name: 'libdeflate', deb: 'libdeflate-dev', group: 'imagePipeline' },
  { name: 'Highway', deb: 'libhwy-dev', group: 'imagePipeline' },
  { name: 'oneTBB', deb: 'libtbb-dev', group: 'imagePipeline' },
  { name: 'SQLite', deb: 'libsqlite3-dev', group: 'storageSystem' },
  { name: 'Zstandard', deb: 'libzstd-dev', group: 'storageSystem' },
  { name: 'Brotli', deb: 'libbrotli-dev', group: 'storageSystem' },
  { name: 'OpenSSL', deb: 'libssl-dev', group: 'storageSystem' },
  { name: '{fmt}', deb: 'libfmt-dev', group: 'storageSystem' },
  { name: 'JSON for Modern C++', deb: 'nlohmann-json3-dev', group: 'storageSystem' },
  { name: 'SANE backends (the scanner daemon)', deb: 'sane-utils', group: 'storageSystem' }
];

function dpkgField(pkg, field) {
  try {
    return execFileSync('dpkg-query', ['-W', `-f=\${${field}}`, pkg], { encoding: 'utf8', stdio: 'pipe' }).trim();
  } catch {
    return '';
  }
}

/** The licence name of a Debian copyright file: the one of its "Files: *" stanza, else its first. */
export function debianLicence(text) {
  const stanzas = text.split(/\n\s*\n/);
  const all = stanzas.find((st) => /^Files:\s*\*\s*$/m.test(st));
  const m = /^License:\s*(.+)$/m.exec(all ?? text);
  return m ? m[1].trim() : '';
}

/** The installed data of a native component, or null when its package is missing. */
function nativeComponent(c) {
  const version = dpkgField(c.deb, 'Version');
  const file = `/usr/share/doc/${c.deb}/copyright`;
  if (!version || !existsSync(file)) return null;
  const text = readFileSync(file, 'utf8').trim();
  return { ...c, version, url: dpkgField(c.deb, 'Homepage'), licence: debianLicence(text), text };
}

/** A package's web page from its package.json (homepage, else its repository's address). */
function npmHomepage(pkg) {
  if (typeof pkg.homepage === 'string') return pkg.homepage;
  const repo = typeof pkg.repository === 'string' ? pkg.repository : pkg.repository?.url;
  if (typeof repo !== 'string') return '';
  const clean = repo.replace(/^git\+/, '').replace(/\.git$/, '');
  return /^https:\/\//.test(clean) ? clean : '';
}

/** The credits: the base project, the page's packages, the native components, by group. */
export function creditsOf(packages, natives) {
  const rows = [{ group: 'applicationUi', name: 'Quorvex (Vantrel is based on it)', licence: 'MIT', url: '' }];
  for (const [name, root] of [...packages].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
    const pkg = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));
    const label = name === FONT_PACKAGE ? 'Spline Sans Mono (font)' : name;
    rows.push({ group: 'applicationUi', name: `${label} ${pkg.version}`, licence: pkg.license ?? '', url: npmHomepage(pkg) });
  }
  for (const n of natives) rows.push({ group: n.group, name: `${n.name} ${n.version}`, licence: n.licence, url: n.url });
  return rows;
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
      const natives = NATIVE_COMPONENTS.map(nativeComponent).filter((n) => n !== null);
      this.emitFile({
        type: 'asset',
        fileName: 'licenses/THIRD_PARTY_NOTICES.txt',
        source: noticesText(packages, natives)
      });
      this.emitFile({
        type: 'asset',
        fileName: 'licenses/credits.json',
        source: JSON.stringify(creditsOf(packages, natives), null, 1) + '\n'
      });
    }
  };
}
