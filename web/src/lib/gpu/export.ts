// The export flow's use of the WebGL engine: one renderer per run on a fresh
// off-screen canvas, disposed when the run ends, whatever way it ends.
import { WebGLFinishRenderer } from './webgl';

export { uniformsFor } from './uniforms';

/** A renderer on a new off-screen canvas, or null when the GPU path is unavailable. */
export function createExportRenderer(): WebGLFinishRenderer | null {
  if (typeof document === 'undefined') return null;
  const canvas = document.createElement('canvas');
  canvas.width = 1;
  canvas.height = 1;
  const r = new WebGLFinishRenderer(canvas);
  if (!r.available) {
    r.dispose();
    return null;
  }
  return r;
}

/**
 * Runs `task` with one export renderer (null when unavailable) and disposes
 * the renderer when the task settles, errors included, so that export runs
 * never pile up WebGL contexts and push out the viewport's.
 */
export async function withExportRenderer<T>(task: (r: WebGLFinishRenderer | null) => Promise<T> | T): Promise<T> {
  const r = createExportRenderer();
  try {
    return await task(r);
  } finally {
    r?.dispose();
  }
}
