// Display capability probe: decides once at load how the page may preview HDR.
import type { HdrMode } from '$lib/stores/app';

export type Os = 'macos' | 'windows' | 'linux';

/** The operating system from the navigator's platform text (or user agent). */
export function detectOs(nav: { platform?: string; userAgent?: string } | undefined): Os {
  if (!nav) return 'linux';
  const text = (nav.platform || nav.userAgent || '').toLowerCase();
  if (text.includes('mac')) return 'macos';
  if (text.includes('win')) return 'windows';
  return 'linux';
}

export function hdrModeFor(os: Os, hdrDisplay: boolean, surface: boolean): HdrMode {
  if (os === 'linux') return 'hidden';
  return hdrDisplay && surface ? 'live-edr' : 'gainmap-fallback';
}

function hdrDisplay(): boolean {
  try {
    return typeof matchMedia === 'function' && matchMedia('(dynamic-range: high)').matches;
  } catch {
    return false;
  }
}

/** True when WebGPU can give an extended-range rgba16float canvas. */
async function webgpuSurface(): Promise<boolean> {
  // The WebGPU typings are not part of the page's build; reach it loosely.
  const gpu = (navigator as unknown as { gpu?: any }).gpu;
  if (!gpu) return false;
  let device: any = null;
  try {
    const adapter = await gpu.requestAdapter();
    if (!adapter) return false;
    device = await adapter.requestDevice();
    if (!device) return false;
    const canvas = new OffscreenCanvas(2, 2);
    const ctx: any = canvas.getContext('webgpu' as any);
    if (!ctx) return false;
    ctx.configure({ device, format: 'rgba16float', alphaMode: 'opaque', toneMapping: { mode: 'extended' } });
    ctx.unconfigure();
    return true;
  } catch {
    return false;
  } finally {
    try {
      device?.destroy();
    } catch {
      // Nothing to clean up further.
    }
  }
}

/** Runs the probe; never fails (any error gives "gainmap-fallback"). */
export async function probeHdrMode(): Promise<HdrMode> {
  try {
    const os = detectOs(typeof navigator === 'undefined' ? undefined : navigator);
    const display = hdrDisplay();
    const surface = os === 'macos' ? true : os === 'windows' ? await webgpuSurface() : false;
    return hdrModeFor(os, display, surface);
  } catch {
    return 'gainmap-fallback';
  }
}
