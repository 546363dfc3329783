// What the panels share with the GPU preview: the curve evaluation the
// renderers use (so the drawn curve is the applied one), the point-colour
// sample of a picked pixel, and the histogram polylines of a preview picture.
import { channelHistogram, histogramPoints } from '$lib/histogram/histogram';

export { curveValue, pointColorSample } from '$lib/gpu/uniforms';

let canvas: HTMLCanvasElement | null = null;

/**
 * The three smoothed polylines of a preview picture, drawn 256 pixels wide
 * (and as high as its aspect gives, at least 1), in a drawing space of
 * width x height; null when the picture does not load.
 */
export function histogramPolylines(src: string, width: number, height: number): Promise<{ r: string; g: string; b: string } | null> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => {
      canvas ??= document.createElement('canvas');
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      if (!ctx || !img.naturalWidth) return resolve(null);
      const h = Math.max(1, Math.round((img.naturalHeight / img.naturalWidth) * 256));
      canvas.width = 256;
      canvas.height = h;
      ctx.drawImage(img, 0, 0, 256, h);
      const counts = channelHistogram(ctx.getImageData(0, 0, 256, h).data);
      resolve({
        r: histogramPoints(counts.r, width, height),
        g: histogramPoints(counts.g, width, height),
        b: histogramPoints(counts.b, width, height)
      });
    };
    img.onerror = () => resolve(null);
    img.src = src;
  });
}
