// What the scan screens' browser tests need on disk: a scanner helper folder
// that runs Debian's saned with the SANE test backend (the layout the
// application looks for under KESTROVA_HELPER), and small synthetic
// negatives to import.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/**
 * A helper folder: bin/saned, sane.d/dll.conf and the test backend's settings.
 * `devices` 0 lists no backend at all (no scanner found); `readDelayUs` slows
 * every (small) read of the scan so that a test can cancel it.
 */
export function makeHelperRoot({ devices = 1, readDelayUs = 0 } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'vantrel-helper-'));
  mkdirSync(join(root, 'bin'));
  mkdirSync(join(root, 'lib'));
  // Debian's backends stand for the ones shipped beside the executable.
  const backends = ['/usr/lib/x86_64-linux-gnu/sane', '/usr/lib/aarch64-linux-gnu/sane'].find((d) => existsSync(d));
  if (backends) symlinkSync(backends, join(root, 'lib', 'sane'));
  else mkdirSync(join(root, 'lib', 'sane'));
  mkdirSync(join(root, 'sane.d'));
  const preload = process.env.VANTREL_SANE_PRELOAD;
  if (preload) {
    // The preload keeps saned from hanging when a threaded backend ends a scan.
    writeFileSync(join(root, 'bin', 'saned'), `#!/bin/bash\nexport 'LD_PRELOAD=${preload}'\nexec /usr/sbin/saned "$@"\n`);
    chmodSync(join(root, 'bin', 'saned'), 0o755);
  } else {
    symlinkSync('/usr/sbin/saned', join(root, 'bin', 'saned'));
  }
  writeFileSync(join(root, 'sane.d', 'dll.conf'), devices > 0 ? 'test\n' : '');
  writeFileSync(join(root, 'sane.d', 'saned.conf'), '127.0.0.1\n');
  // A 4 × 3 mm colour picture: a few hundred pixels a side at any resolution.
  const settings = [
    `number_of_devices ${devices}`,
    'mode Color',
    'depth 16',
    'hand-scanner false',
    'three-pass false',
    'resolution_min 1.0',
    'resolution_max 1200.0',
    'resolution_quant 1.0',
    'resolution 300.0',
    'test-picture "Color pattern"',
    // Small reads, each held back: a scan that lasts long enough to cancel.
    `read-limit ${readDelayUs > 0 ? 'true' : 'false'}`,
    `read-limit-size ${readDelayUs > 0 ? 4096 : 1}`,
    `read-delay ${readDelayUs > 0 ? 'true' : 'false'}`,
    `read-delay-duration ${readDelayUs > 0 ? readDelayUs : 1000}`,
    'read-status-code "Default"',
    'fuzzy-parameters false',
    'ppl-loss 0',
    'non-blocking false',
    'select-fd false',
    'enable-test-options false',
    'geometry_min 0.0',
    'geometry_max 200.0',
    'geometry_quant 1.0',
    'tl_x 0.0',
    'tl_y 0.0',
    'br_x 4.0',
    'br_y 3.0'
  ];
  writeFileSync(join(root, 'sane.d', 'test.conf'), settings.join('\n') + '\n');
  return { root, remove: () => rmSync(root, { recursive: true, force: true }) };
}

/**
 * An uncompressed 16-bit RGB TIFF of a colour negative: an orange film base
 * with a soft inverted gradient and a darker frame inside it.
 */
export function negativeTiff(width = 120, height = 80) {
  const pixels = Buffer.alloc(width * height * 6);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const inside = x > width * 0.1 && x < width * 0.9 && y > height * 0.1 && y < height * 0.9;
      const scene = inside ? 0.35 + 0.4 * (x / width) * (1 - y / height) : 0;
      const r = 0.85 - scene * 0.5;
      const g = 0.55 - scene * 0.35;
      const b = 0.35 - scene * 0.25;
      const at = (y * width + x) * 6;
      pixels.writeUInt16LE(Math.round(r * 65535), at);
      pixels.writeUInt16LE(Math.round(g * 65535), at + 2);
      pixels.writeUInt16LE(Math.round(b * 65535), at + 4);
    }
  }
  const entries = [
    [256, 3, 1, width],
    [257, 3, 1, height],
    [258, 3, 3, 'bits'],
    [259, 3, 1, 1],
    [262, 3, 1, 2],
    [273, 4, 1, 'strip'],
    [277, 3, 1, 3],
    [278, 3, 1, height],
    [279, 4, 1, pixels.length],
    [284, 3, 1, 1]
  ];
  const ifdAt = 8;
  const ifdSize = 2 + entries.length * 12 + 4;
  const bitsAt = ifdAt + ifdSize;
  const stripAt = bitsAt + 6;
  const head = Buffer.alloc(stripAt);
  head.write('II', 0, 'latin1');
  head.writeUInt16LE(42, 2);
  head.writeUInt32LE(ifdAt, 4);
  head.writeUInt16LE(entries.length, ifdAt);
  entries.forEach(([tag, type, count, value], i) => {
    const at = ifdAt + 2 + i * 12;
    head.writeUInt16LE(tag, at);
    head.writeUInt16LE(type, at + 2);
    head.writeUInt32LE(count, at + 4);
    const v = value === 'bits' ? bitsAt : value === 'strip' ? stripAt : value;
    if (type === 3 && count === 1) head.writeUInt16LE(v, at + 8);
    else head.writeUInt32LE(v, at + 8);
  });
  head.writeUInt32LE(0, ifdAt + 2 + entries.length * 12);
  for (let i = 0; i < 3; i++) head.writeUInt16LE(16, bitsAt + i * 2);
  return Buffer.concat([head, pixels]);
}
