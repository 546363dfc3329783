// The colour wheel's geometry: hue 0 to the right of the centre, growing
// counter-clockwise on screen; saturation the distance, 100 at the rim.

/** The thumb's centre in percent of the disc. */
export function thumbPosition(hue: number, sat: number): { left: number; top: number } {
  const theta = (((360 - hue) % 360) * Math.PI) / 180;
  return { left: 50 + Math.cos(theta) * (sat / 100) * 50, top: 50 + Math.sin(theta) * (sat / 100) * 50 };
}

/** Hue and saturation of a pointer position over a disc box (screen pixels). */
export function wheelAt(
  clientX: number,
  clientY: number,
  box: { left: number; top: number; width: number; height: number }
): { hue: number; sat: number } {
  const dx = (clientX - box.left) / box.width - 0.5;
  const dy = (clientY - box.top) / box.height - 0.5;
  const r = 2 * Math.sqrt(dx * dx + dy * dy);
  let angle = (Math.atan2(dy, dx) * 180) / Math.PI;
  angle = ((angle % 360) + 360) % 360;
  return { hue: (360 - angle) % 360, sat: Math.min(1, r) * 100 };
}
