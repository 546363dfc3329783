// Small scans made in code for the browser tests: colour negatives as
// uncompressed 16-bit RGB TIFFs (an orange mask, bright rebate bands at the
// top and bottom, a varied scene between), a file that no decoder reads, and
// a PNG reader for the files and screenshots the tests check.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { inflateSync } from 'node:zlib';

const BASE = [0.82, 0.52, 0.28];

function noise(x, y, salt) {
  let h = (Math.imul(x, 73856093) ^ Math.imul(y, 19349663) ^ Math.imul(salt, 83492791)) >>> 0;
  h ^= h >>> 13;
  h = Math.imul(h, 0x5bd1e995) >>> 0;
  h ^= h >>> 15;
  return (h & 0xffff) / 32767.5 - 1;
}

/** The RGB samples (0..1) of a negative of w × h; `seed` varies the scene. */
function negativePixels(w, h, seed) {
  const px = new Float32Array(w * h * 3);
  const band = Math.floor(h / 10);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const o = (y * w + x) * 3;
      if (y < band || y >= h - band) {
        for (let c = 0; c < 3; c++) px[o + c] = BASE[c] * (1 + 0.004 * noise(x, y, c));
        continue;
      }
      const u = x / w;
      const v = (y - band) / (h - 2 * band);
      const scene = 0.25 + 1.3 * (1 - v) * (0.6 + 0.4 * Math.sin((6 + seed) * u));
      const warm = 0.25 * Math.sin(9 * u + 3 * v + seed);
      const d = [scene + warm, scene, scene - warm * 0.8];
      for (let c = 0; c < 3; c++) {
        const dc = Math.min(2.2, Math.max(0.05, d[c] + 0.02 * noise(x, y, 7 + c)));
        px[o + c] = BASE[c] * Math.pow(10, -dc);
      }
    }
  }
  return px;
}

/** The infrared plane of a scan: clear film, with a few dark specks of dust. */
function infraredPlane(w, h) {
  const ir = new Float32Array(w * h).fill(0.92);
  for (const [cx, cy] of [[0.3, 0.4], [0.6, 0.55], [0.45, 0.7]]) {
    const x0 = Math.round(cx * w);
    const y0 = Math.round(cy * h);
    for (let y = y0 - 2; y <= y0 + 2; y++) for (let x = x0 - 2; x <= x0 + 2; x++) ir[y * w + x] = 0.1;
  }
  return ir;
}

/** An uncompressed little-endian 16-bit RGB TIFF of the samples, with a fourth (infrared) sample when given. */
export function tiff16(w, h, px, ir = null) {
  const spp = ir ? 4 : 3;
  const data = Buffer.alloc(w * h * spp * 2);
  const q = (v) => Math.round(Math.min(1, Math.max(0, v)) * 65535);
  for (let i = 0; i < w * h; i++) {
    for (let c = 0; c < 3; c++) data.writeUInt16LE(q(px[i * 3 + c]), (i * spp + c) * 2);
    if (ir) data.writeUInt16LE(q(ir[i]), (i * spp + 3) * 2);
  }
  const entries = [
    [256, 3, 1, w],
    [257, 3, 1, h],
    [258, 3, spp, 'bps'],
    [259, 3, 1, 1],
    [262, 3, 1, 2],
    [273, 4, 1, 'data'],
    [277, 3, 1, spp],
    [278, 3, 1, h],
    [279, 4, 1, data.length],
    [284, 3, 1, 1],
    ...(ir ? [[338, 3, 1, 0]] : [])
  ];
  const ifdAt = 8;
  const ifdSize = 2 + entries.length * 12 + 4;
  const bpsAt = ifdAt + ifdSize;
  const dataAt = bpsAt + 2 * spp;
  const head = Buffer.alloc(dataAt);
  head.write('II', 0, 'latin1');
  head.writeUInt16LE(42, 2);
  head.writeUInt32LE(ifdAt, 4);
  head.writeUInt16LE(entries.length, ifdAt);
  entries.forEach(([tag, type, count, value], i) => {
    const at = ifdAt + 2 + i * 12;
    head.writeUInt16LE(tag, at);
    head.writeUInt16LE(type, at + 2);
    head.writeUInt32LE(count, at + 4);
    const v = value === 'bps' ? bpsAt : value === 'data' ? dataAt : value;
    if (type === 3 && count === 1) head.writeUInt16LE(v, at + 8);
    else head.writeUInt32LE(v, at + 8);
  });
  head.writeUInt32LE(0, ifdAt + 2 + entries.length * 12);
  for (let c = 0; c < spp; c++) head.writeUInt16LE(16, bpsAt + c * 2);
  return Buffer.concat([head, data]);
}

/** Writes a small colour negative (with an infrared plane when `ir`); answers the path. */
export function writeNegative(path, { w = 180, h = 120, seed = 0, ir = false } = {}) {
  writeFileSync(path, tiff16(w, h, negativePixels(w, h, seed), ir ? infraredPlane(w, h) : null));
  return path;
}

/** Writes a file with a TIFF name that no decoder reads; answers the path. */
export function writeUndecodable(path) {
  writeFileSync(path, Buffer.from('this is not an image, only text with a TIFF name\n'));
  return path;
}

/** Width, height, bit depth and colour type of a PNG file (a path or its bytes), and its 8-bit RGB(A) rows when asked. */
export function readPng(file, pixels = false) {
  const b = Buffer.isBuffer(file) ? file : readFileSync(file);
  assert.equal(b.toString('latin1', 1, 4), 'PNG');
  const w = b.readUInt32BE(16);
  const h = b.readUInt32BE(20);
  const depth = b[24];
  const type = b[25];
  if (!pixels) return { w, h, depth, type };
  const idat = [];
  for (let at = 8; at < b.length; ) {
    const len = b.readUInt32BE(at);
    const kind = b.toString('latin1', at + 4, at + 8);
    if (kind === 'IDAT') idat.push(b.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const ch = type === 6 ? 4 : 3;
  const bpp = ch * (depth / 8);
  const stride = w * bpp;
  const out = Buffer.alloc(h * stride);
  for (let y = 0; y < h; y++) {
    const f = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= bpp ? out[y * stride + x - bpp] : 0;
      const u = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= bpp && y > 0 ? out[(y - 1) * stride + x - bpp] : 0;
      let p = v;
      if (f === 1) p = v + a;
      else if (f === 2) p = v + u;
      else if (f === 3) p = v + ((a + u) >> 1);
      else if (f === 4) {
        const pa = Math.abs(u - c);
        const pb = Math.abs(a - c);
        const pc = Math.abs(a + u - 2 * c);
        p = v + (pa <= pb && pa <= pc ? a : pb <= pc ? u : c);
      }
      out[y * stride + x] = p & 0xff;
    }
  }
  return { w, h, depth, type, ch, data: out };
}
