// The on-screen renderer outlives the view that shows it. Its context and its
// three compiled programs cost tens of milliseconds on a software renderer, so
// they are made once, while the page is idle, and each view that mounts adopts
// them; a view that goes away hands them back for the next one.
import { hasWebGL2, WebGLFinishRenderer } from './webgl';

let spare: WebGLFinishRenderer | null = null;

function usable(r: WebGLFinishRenderer | null): r is WebGLFinishRenderer {
  return r !== null && r.available && r.gl !== null && !r.gl.isContextLost();
}

function make(): WebGLFinishRenderer | null {
  if (typeof document === 'undefined' || !hasWebGL2()) return null;
  const r = new WebGLFinishRenderer(document.createElement('canvas'));
  if (r.available) return r;
  r.dispose();
  return null;
}

/** Makes the spare renderer once the page is idle, ahead of the first view that asks. */
export function warmViewRenderer(): void {
  if (typeof window === 'undefined') return;
  const warm = () => {
    if (!usable(spare)) spare = make();
  };
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(warm, { timeout: 3000 });
  else setTimeout(warm, 1500);
}

/** The spare renderer (made now when there is none), or null without WebGL 2. */
export function takeViewRenderer(): WebGLFinishRenderer | null {
  const r = usable(spare) ? spare : make();
  spare = null;
  return r;
}

/** Keeps a view's renderer for the next view, without its picture; a lost one is let go. */
export function giveBackViewRenderer(r: WebGLFinishRenderer): void {
  if (!usable(r) || usable(spare)) {
    r.dispose();
    return;
  }
  r.forgetSource();
  spare = r;
}
