// Whether an export's GPU path can beat the native one on this machine. On a
// software renderer (SwiftShader, llvmpipe, softpipe) the page's shaders run
// on the CPU after the pixels have crossed to the page, so the native export,
// which does the same work in one pass, is always faster; the run then sends
// every image to it, without a word to the user.
import { platform, WINDOW_SCHEME } from '$lib/client/transport';

const SOFTWARE = /swiftshader|llvmpipe|softpipe/i;

/** True when a GL renderer name is one of the software renderers. */
export function namesSoftwareRenderer(name: string | null | undefined): boolean {
  return typeof name === 'string' && SOFTWARE.test(name);
}

/** WebGL 2's renderer name here, unmasked where the browser allows it; null without WebGL 2. */
function webglRendererName(): string | null {
  if (typeof document === 'undefined') return null;
  const gl = document.createElement('canvas').getContext('webgl2');
  if (!gl) return null;
  try {
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    return String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? '');
  } finally {
    gl.getExtension('WEBGL_lose_context')?.loseContext();
  }
}

/** What the native side's GL gives; the window's WebKit shows WebGL a fixed name instead. */
async function nativeRendererName(): Promise<string | null> {
  try {
    const info = await platform<{ gl_renderer?: string | null }>('app_info');
    return info?.gl_renderer ?? null;
  } catch {
    return null;
  }
}

let verdict: Promise<boolean> | null = null;

/**
 * Whether exports should try the GPU path: false on a software renderer.
 * Worked out at the first export of the page and kept, since the renderer
 * does not change while the page lives.
 */
export function gpuExportPays(): Promise<boolean> {
  verdict ??= (async () => {
    const name = webglRendererName();
    if (name === null || namesSoftwareRenderer(name)) return false;
    const inWindow = typeof location !== 'undefined' && location.protocol === WINDOW_SCHEME;
    return !(inWindow && namesSoftwareRenderer(await nativeRendererName()));
  })();
  return verdict;
}
