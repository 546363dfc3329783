// The WebGL 2 develop engine: inverts the raw negative (linear half floats)
// and finishes it on the GPU, so that a slider move redraws without asking
// the native side. One renderer per canvas: the viewport's, and one per
// export run on an off-screen canvas.
import { FRAG, FULLSCREEN_VERT, INVERT_FRAG, USM_FRAG } from './shaders';
import {
  identityGeometry,
  type ClipUniforms,
  type ColorGradeUniforms,
  type ColorMixUniforms,
  type FinishUniforms,
  type GeometryUniforms,
  type InversionUniforms,
  type PerZoneUniforms,
  type ToneLut
} from './types';

type GL = WebGL2RenderingContext;
type Locs = Record<string, WebGLUniformLocation | null>;

// Each probe makes a throwaway context, a costly step on a software renderer,
// and its answer holds for the page's life: a view that mounts again asks once.
let webgl2Answer: boolean | null = null;
let float16Answer: { ok: boolean; reason: string } | null = null;

export function hasWebGL2(): boolean {
  if (webgl2Answer === null || typeof document === 'undefined') webgl2Answer = probeWebGL2();
  return webgl2Answer;
}

function probeWebGL2(): boolean {
  if (typeof document === 'undefined') return false;
  try {
    const c = document.createElement('canvas');
    const gl = c.getContext('webgl2');
    const ok = gl !== null;
    gl?.getExtension('WEBGL_lose_context')?.loseContext();
    return ok;
  } catch {
    return false;
  }
}

export function probeFloat16(): { ok: boolean; reason: string } {
  if (float16Answer === null || typeof document === 'undefined') float16Answer = probeFloat16Target();
  return float16Answer;
}

/** Runs both probes once the page is idle, ahead of the first view that asks. */
export function warmProbes(): void {
  if (typeof window === 'undefined') return;
  const warm = () => {
    hasWebGL2();
    probeFloat16();
  };
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(warm, { timeout: 3000 });
  else setTimeout(warm, 1500);
}

function probeFloat16Target(): { ok: boolean; reason: string } {
  if (typeof document === 'undefined') return { ok: false, reason: 'no document' };
  let gl: GL | null = null;
  try {
    gl = document.createElement('canvas').getContext('webgl2');
  } catch {
    gl = null;
  }
  if (!gl) return { ok: false, reason: 'no webgl2 context' };
  try {
    if (!gl.getExtension('EXT_color_buffer_float')) return { ok: false, reason: 'EXT_color_buffer_float missing' };
    const tex = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA16F, 4, 4, 0, gl.RGBA, gl.HALF_FLOAT, null);
    const fbo = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, tex, 0);
    const status = gl.checkFramebufferStatus(gl.FRAMEBUFFER);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.deleteFramebuffer(fbo);
    gl.deleteTexture(tex);
    if (status !== gl.FRAMEBUFFER_COMPLETE) return { ok: false, reason: `framebuffer incomplete: 0x${status.toString(16)}` };
    return { ok: true, reason: 'RGBA16F render target OK' };
  } finally {
    gl.getExtension('WEBGL_lose_context')?.loseContext();
  }
}

/** Reverses the row order in place (rows of width x 4 elements). */
export function flipRows(buf: { [i: number]: number; length: number; subarray?: unknown }, width: number, height: number): void {
  const row = width * 4;
  for (let top = 0, bottom = height - 1; top < bottom; top++, bottom--) {
    const a = top * row;
    const b = bottom * row;
    for (let i = 0; i < row; i++) {
      const t = buf[a + i];
      buf[a + i] = buf[b + i];
      buf[b + i] = t;
    }
  }
}

export function identityLut(): ToneLut {
  const lut = new Uint8Array(1024);
  for (let i = 0; i < 256; i++) {
    lut[i * 4] = lut[i * 4 + 1] = lut[i * 4 + 2] = i;
    lut[i * 4 + 3] = 255;
  }
  return lut;
}

const FRAG_UNIFORMS = [
  'u_src', 'u_lut', 'u_texel', 'u_brightness', 'u_contrast', 'u_highlights', 'u_shadows', 'u_whites', 'u_blacks',
  'u_vibrance', 'u_saturation', 'u_texture', 'u_mono', 'u_cg_sh_off', 'u_cg_mid_off', 'u_cg_hi_off', 'u_cg_glob_off',
  'u_cg_sh_lum', 'u_cg_mid_lum', 'u_cg_hi_lum', 'u_cg_glob_lum', 'u_cg_sh_edge', 'u_cg_hi_edge', 'u_cg_soft',
  'u_cm_hue', 'u_cm_sat', 'u_cm_lum', 'u_pc_count', 'u_pc_hue', 'u_pc_sat', 'u_pc_lum', 'u_pc_hue_shift',
  'u_pc_sat_shift', 'u_pc_lum_shift', 'u_pc_variance', 'u_pc_range', 'u_pz_enabled', 'u_pz_sh', 'u_pz_mid', 'u_pz_hi',
  'u_clip_high_on', 'u_clip_low_on', 'u_clip_strict', 'u_finish_mode', 'u_finalize_body', 'u_cm_active'
];
const INVERT_UNIFORMS = [
  'u_src', 'u_base', 'u_wb', 'u_m_pre', 'u_m_post', 'u_exposure', 'u_black', 'u_gamma', 'u_mode', 'u_raw',
  'u_positive', 'u_wb_mode', 'u_tone_mode', 'u_hi_recovery', 'u_lo_recovery', 'u_cam_balance', 'u_crop_off',
  'u_crop_scale', 'u_angle', 'u_aspect', 'u_orient', 'u_view_off', 'u_view_scale', 'u_d_max', 'u_print_exposure'
];
const USM_UNIFORMS = ['u_blur', 'u_center', 'u_texel', 'u_mode', 'u_sigma', 'u_texture', 'u_clip_high_on', 'u_clip_low_on'];
// The work textures are always the output's size and every pass reads them at
// texel centres (the blur at whole-texel steps), where linear filtering gives
// exactly the texel: nearest sampling is the same picture at less cost.
const WORK_FILTER = 0x2600; // NEAREST

export class WebGLFinishRenderer {
  canvas: HTMLCanvasElement | OffscreenCanvas;
  gl: GL | null = null;
  available = false;
  private prog: WebGLProgram | null = null;
  private invProg: WebGLProgram | null = null;
  private usmProg: WebGLProgram | null = null;
  private loc: Locs = {};
  private invLoc: Locs = {};
  private usmLoc: Locs = {};
  private vao: WebGLVertexArrayObject | null = null;
  private srcTexF: WebGLTexture | null = null;
  private interTex: WebGLTexture | null = null;
  private finishTex: WebGLTexture | null = null;
  private blurTmpTex: WebGLTexture | null = null;
  private lutTex: WebGLTexture | null = null;
  private fbo: WebGLFramebuffer | null = null;
  private readFbo: WebGLFramebuffer | null = null;
  private readTex: WebGLTexture | null = null;
  // The inverted positive and work textures of a reduced draw while a
  // control moves (made at the first such draw).
  private lowInterTex: WebGLTexture | null = null;
  private lowFinishTex: WebGLTexture | null = null;
  private lowBlurTex: WebGLTexture | null = null;
  private lowW = 0;
  private lowH = 0;
  private reducedOnCanvas = false;
  private softwareAnswer: boolean | null = null;
  private readW = 0;
  private readH = 0;
  uniforms: FinishUniforms | null = null;
  cg: ColorGradeUniforms | null = null;
  pz: PerZoneUniforms | null = null;
  cm: ColorMixUniforms | null = null;
  clip: ClipUniforms | null = null;
  inv: InversionUniforms | null = null;
  geom: GeometryUniforms = identityGeometry();
  srcW = 0;
  srcH = 0;
  hasSource = false;
  private invertDirty = true;
  // The reduced positive is stale whenever the full one is, and is made
  // again only by a reduced draw.
  private lowInvertDirty = true;

  constructor(canvas: HTMLCanvasElement | OffscreenCanvas) {
    this.canvas = canvas;
    const gl = canvas.getContext('webgl2', { preserveDrawingBuffer: true, premultipliedAlpha: false }) as GL | null;
    if (!gl) return;
    this.gl = gl;
    this.prog = this.link(FRAG, 'link:');
    if (!this.prog) return;
    this.vao = gl.createVertexArray();
    this.lutTex = this.makeTexture(gl.LINEAR);
    this.setLut(identityLut());
    this.loc = this.locations(this.prog, FRAG_UNIFORMS);
    gl.useProgram(this.prog);
    gl.uniform1i(this.loc.u_src, 0);
    gl.uniform1i(this.loc.u_lut, 1);
    if (!gl.getExtension('EXT_color_buffer_float')) return;
    this.invProg = this.link(INVERT_FRAG, 'invert link:');
    if (!this.invProg) return;
    this.invLoc = this.locations(this.invProg, INVERT_UNIFORMS);
    gl.useProgram(this.invProg);
    gl.uniform1i(this.invLoc.u_src, 0);
    this.srcTexF = this.makeTexture(gl.LINEAR);
    this.interTex = this.makeTexture(WORK_FILTER);
    this.fbo = gl.createFramebuffer();
    this.finishTex = this.makeTexture(WORK_FILTER);
    this.blurTmpTex = this.makeTexture(WORK_FILTER);
    this.usmProg = this.link(USM_FRAG, 'usm link:');
    if (!this.usmProg) return;
    this.usmLoc = this.locations(this.usmProg, USM_UNIFORMS);
    gl.useProgram(this.usmProg);
    gl.uniform1i(this.usmLoc.u_blur, 0);
    gl.uniform1i(this.usmLoc.u_center, 2);
    this.available = true;
  }

  private compile(type: number, src: string): WebGLShader | null {
    const gl = this.gl!;
    const sh = gl.createShader(type);
    if (!sh) return null;
    gl.shaderSource(sh, src);
    gl.compileShader(sh);
    if (!gl.getShaderParameter(sh, gl.COMPILE_STATUS)) {
      console.error('shader:', gl.getShaderInfoLog(sh));
      gl.deleteShader(sh);
      return null;
    }
    return sh;
  }

  private link(frag: string, tag: string): WebGLProgram | null {
    const gl = this.gl!;
    const vs = this.compile(gl.VERTEX_SHADER, FULLSCREEN_VERT);
    const fs = this.compile(gl.FRAGMENT_SHADER, frag);
    if (!vs || !fs) return null;
    const p = gl.createProgram()!;
    gl.attachShader(p, vs);
    gl.attachShader(p, fs);
    gl.linkProgram(p);
    gl.deleteShader(vs);
    gl.deleteShader(fs);
    if (!gl.getProgramParameter(p, gl.LINK_STATUS)) {
      console.error(tag, gl.getProgramInfoLog(p));
      gl.deleteProgram(p);
      return null;
    }
    return p;
  }

  private locations(p: WebGLProgram, names: string[]): Locs {
    const out: Locs = {};
    for (const n of names) out[n] = this.gl!.getUniformLocation(p, n);
    return out;
  }

  private makeTexture(filter: number): WebGLTexture | null {
    const gl = this.gl!;
    const t = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
    return t;
  }

  private allocWork(tex: WebGLTexture | null, w: number, h: number): void {
    const gl = this.gl!;
    gl.bindTexture(gl.TEXTURE_2D, tex);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA16F, w, h, 0, gl.RGBA, gl.HALF_FLOAT, null);
  }

  maxTextureSize(): number {
    return this.gl ? (this.gl.getParameter(this.gl.MAX_TEXTURE_SIZE) as number) : 0;
  }

  /**
   * Uploads the raw negative (w x h x 4 half floats, rows top-down). New
   * textures are filled first and swapped in only when everything succeeded,
   * so a refused source leaves the previous one drawable.
   */
  setSourceFloat(halfs: Uint16Array, w: number, h: number): boolean {
    const gl = this.gl;
    if (!gl || !this.available || w <= 0 || h <= 0) return false;
    const max = this.maxTextureSize();
    if (w > max || h > max || halfs.length < w * h * 4) return false;
    while (gl.getError() !== gl.NO_ERROR) {
      // drop errors of earlier calls
    }
    const src = this.makeTexture(gl.LINEAR);
    const inter = this.makeTexture(WORK_FILTER);
    const fin = this.makeTexture(WORK_FILTER);
    const blur = this.makeTexture(WORK_FILTER);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.bindTexture(gl.TEXTURE_2D, src);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA16F, w, h, 0, gl.RGBA, gl.HALF_FLOAT, halfs);
    for (const t of [inter, fin, blur]) this.allocWork(t, w, h);
    let ok = gl.getError() === gl.NO_ERROR;
    if (ok) {
      gl.bindFramebuffer(gl.FRAMEBUFFER, this.fbo);
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, inter, 0);
      ok = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    }
    if (!ok) {
      for (const t of [src, inter, fin, blur]) gl.deleteTexture(t);
      return false;
    }
    for (const t of [this.srcTexF, this.interTex, this.finishTex, this.blurTmpTex]) gl.deleteTexture(t);
    this.srcTexF = src;
    this.interTex = inter;
    this.finishTex = fin;
    this.blurTmpTex = blur;
    this.srcW = w;
    this.srcH = h;
    this.hasSource = true;
    this.invertDirty = true;
    this.lowInvertDirty = true;
    return true;
  }

  setInversion(u: InversionUniforms): void {
    this.inv = u;
    this.invertDirty = true;
    this.lowInvertDirty = true;
  }
  setUniforms(u: FinishUniforms): void {
    this.uniforms = u;
  }
  setColorGrade(u: ColorGradeUniforms): void {
    this.cg = u;
  }
  setPerZoneWb(u: PerZoneUniforms): void {
    this.pz = u;
  }
  setColorMix(u: ColorMixUniforms): void {
    this.cm = u;
  }
  setClip(u: ClipUniforms): void {
    this.clip = u;
  }

  setLut(lut: ToneLut): void {
    const gl = this.gl;
    if (!gl || !this.lutTex) return;
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.bindTexture(gl.TEXTURE_2D, this.lutTex);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, 256, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, lut);
  }

  setGeometry(g: GeometryUniforms): void {
    this.geom = {
      ...g,
      crop_off: [...g.crop_off],
      crop_scale: [...g.crop_scale],
      orient: [...g.orient],
      view_off: g.view_off ? [...g.view_off] : [0, 0],
      view_scale: g.view_scale ? [...g.view_scale] : [1, 1]
    };
    const w = Math.max(1, Math.round(g.outW));
    const h = Math.max(1, Math.round(g.outH));
    // A canvas holding a reduced frame is sized by the next draw: sized here
    // it would be cleared and allocated twice for one moving frame.
    if (!this.reducedOnCanvas) this.sizeCanvas(w, h);
    if (!this.gl || !this.available) return;
    if (w !== this.srcW || h !== this.srcH || !this.hasSource) {
      for (const t of [this.interTex, this.finishTex, this.blurTmpTex]) this.allocWork(t, w, h);
    }
    this.srcW = w;
    this.srcH = h;
    this.invertDirty = true;
    this.lowInvertDirty = true;
  }

  private bindTex(unit: number, tex: WebGLTexture | null): void {
    const gl = this.gl!;
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, tex);
  }

  /** Inverts the source into the full positive (interTex), or into the reduced one at w x h. */
  private invertPass(low: { w: number; h: number } | null = null): void {
    const gl = this.gl!;
    if (low) this.lowInvertDirty = false;
    else this.invertDirty = false;
    const u = this.inv!;
    const g = this.geom;
    const L = this.invLoc;
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.fbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, low ? this.lowInterTex : this.interTex, 0);
    gl.viewport(0, 0, low ? low.w : this.srcW, low ? low.h : this.srcH);
    gl.disable(gl.SCISSOR_TEST);
    gl.useProgram(this.invProg);
    this.bindTex(0, this.srcTexF);
    gl.uniform3fv(L.u_base, u.base);
    gl.uniform3fv(L.u_wb, u.wb);
    gl.uniformMatrix3fv(L.u_m_pre, false, u.m_pre);
    gl.uniformMatrix3fv(L.u_m_post, false, u.m_post);
    gl.uniform1f(L.u_exposure, u.exposure);
    gl.uniform1f(L.u_black, u.black);
    gl.uniform1f(L.u_gamma, u.gamma);
    gl.uniform1i(L.u_mode, u.mode);
    gl.uniform1i(L.u_raw, g.raw ? 1 : 0);
    gl.uniform1i(L.u_positive, u.positive ? 1 : 0);
    gl.uniform1i(L.u_wb_mode, u.wb_mode);
    gl.uniform1i(L.u_tone_mode, u.tone_mode);
    gl.uniform1f(L.u_hi_recovery, u.hi_recovery);
    gl.uniform1f(L.u_lo_recovery, u.lo_recovery);
    gl.uniform3fv(L.u_cam_balance, u.cam_balance ?? new Float32Array([1, 1, 1]));
    gl.uniform2fv(L.u_crop_off, g.crop_off);
    gl.uniform2fv(L.u_crop_scale, g.crop_scale);
    gl.uniform1f(L.u_angle, g.angle);
    gl.uniform1f(L.u_aspect, g.aspect);
    gl.uniformMatrix2fv(L.u_orient, false, g.orient);
    gl.uniform2fv(L.u_view_off, g.view_off ?? [0, 0]);
    gl.uniform2fv(L.u_view_scale, g.view_scale ?? [1, 1]);
    gl.uniform1f(L.u_d_max, u.d_max);
    gl.uniform1f(L.u_print_exposure, u.print_exposure);
    gl.bindVertexArray(this.vao);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  }

  private finishPass(w: number, h: number, mode: number, overlay: boolean, from: WebGLTexture | null = this.interTex): boolean {
    const gl = this.gl!;
    const f = this.uniforms;
    if (!f) return false;
    const L = this.loc;
    gl.useProgram(this.prog);
    this.bindTex(0, from);
    this.bindTex(1, this.lutTex);
    gl.uniform2f(L.u_texel, 1 / w, 1 / h);
    gl.uniform1f(L.u_brightness, f.brightness);
    gl.uniform1f(L.u_contrast, f.contrast);
    gl.uniform1f(L.u_highlights, f.highlights);
    gl.uniform1f(L.u_shadows, f.shadows);
    gl.uniform1f(L.u_whites, f.whites);
    gl.uniform1f(L.u_blacks, f.blacks);
    gl.uniform1f(L.u_vibrance, f.vibrance);
    gl.uniform1f(L.u_saturation, f.saturation);
    gl.uniform1f(L.u_texture, f.texture);
    gl.uniform1f(L.u_mono, f.mono);
    const cg = this.cg;
    if (cg) {
      gl.uniform3fv(L.u_cg_sh_off, cg.sh_off);
      gl.uniform3fv(L.u_cg_mid_off, cg.mid_off);
      gl.uniform3fv(L.u_cg_hi_off, cg.hi_off);
      gl.uniform3fv(L.u_cg_glob_off, cg.glob_off);
      gl.uniform1f(L.u_cg_sh_lum, cg.sh_lum);
      gl.uniform1f(L.u_cg_mid_lum, cg.mid_lum);
      gl.uniform1f(L.u_cg_hi_lum, cg.hi_lum);
      gl.uniform1f(L.u_cg_glob_lum, cg.glob_lum);
      gl.uniform1f(L.u_cg_sh_edge, cg.sh_edge);
      gl.uniform1f(L.u_cg_hi_edge, cg.hi_edge);
      gl.uniform1f(L.u_cg_soft, cg.softness);
    }
    const pz = this.pz;
    if (pz) {
      gl.uniform1i(L.u_pz_enabled, pz.enabled);
      gl.uniform3fv(L.u_pz_sh, pz.sh);
      gl.uniform3fv(L.u_pz_mid, pz.mid);
      gl.uniform3fv(L.u_pz_hi, pz.hi);
    }
    const cm = this.cm;
    if (cm) {
      gl.uniform1fv(L.u_cm_hue, cm.cm_hue);
      gl.uniform1fv(L.u_cm_sat, cm.cm_sat);
      gl.uniform1fv(L.u_cm_lum, cm.cm_lum);
      gl.uniform1i(L.u_pc_count, cm.pc_count);
      gl.uniform1fv(L.u_pc_hue, cm.pc_hue);
      gl.uniform1fv(L.u_pc_sat, cm.pc_sat);
      gl.uniform1fv(L.u_pc_lum, cm.pc_lum);
      gl.uniform1fv(L.u_pc_hue_shift, cm.pc_hue_shift);
      gl.uniform1fv(L.u_pc_sat_shift, cm.pc_sat_shift);
      gl.uniform1fv(L.u_pc_lum_shift, cm.pc_lum_shift);
      gl.uniform1fv(L.u_pc_variance, cm.pc_variance);
      gl.uniform1fv(L.u_pc_range, cm.pc_range);
    }
    const active = cm ? [cm.cm_hue, cm.cm_sat, cm.cm_lum].some((a) => a.some((v) => v !== 0)) : false;
    gl.uniform1i(L.u_cm_active, active ? 1 : 0);
    const clip = this.clip;
    gl.uniform1f(L.u_clip_high_on, overlay && clip ? clip.highOn : 0);
    gl.uniform1f(L.u_clip_low_on, overlay && clip ? clip.lowOn : 0);
    gl.uniform1f(L.u_clip_strict, clip ? clip.strict : 0);
    gl.uniform1i(L.u_finish_mode, mode);
    gl.uniform1f(L.u_finalize_body, this.inv?.positive ? 0 : 1);
    gl.viewport(0, 0, w, h);
    gl.bindVertexArray(this.vao);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    return true;
  }

  private usmPass(
    w: number,
    h: number,
    mode: number,
    from: WebGLTexture | null,
    overlay: boolean,
    center: WebGLTexture | null = this.finishTex
  ): void {
    const gl = this.gl!;
    const L = this.usmLoc;
    const f = this.uniforms!;
    gl.useProgram(this.usmProg);
    this.bindTex(0, from);
    this.bindTex(2, center);
    gl.uniform2f(L.u_texel, 1 / w, 1 / h);
    gl.uniform1i(L.u_mode, mode);
    const sigma = Math.max(0.5, 0.0025 * Math.min(w, h));
    gl.uniform1f(L.u_sigma, sigma);
    gl.uniform1f(L.u_texture, f.texture);
    gl.uniform1f(L.u_clip_high_on, overlay && this.clip ? this.clip.highOn : 0);
    gl.uniform1f(L.u_clip_low_on, overlay && this.clip ? this.clip.lowOn : 0);
    gl.viewport(0, 0, w, h);
    gl.bindVertexArray(this.vao);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
  }

  private attach(tex: WebGLTexture | null): void {
    const gl = this.gl!;
    gl.bindFramebuffer(gl.FRAMEBUFFER, this.fbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, tex, 0);
  }

  /**
   * Finish (and texture) passes at w x h into `target` (null = the canvas),
   * from the positive `work.from` through work textures of that size.
   * Answers false when there are no finishing values to draw with.
   */
  private drawFinishAndTexture(
    w: number,
    h: number,
    target: WebGLFramebuffer | null,
    noClip = false,
    work: { from: WebGLTexture | null; finish: WebGLTexture | null; blur: WebGLTexture | null } = {
      from: this.interTex,
      finish: this.finishTex,
      blur: this.blurTmpTex
    }
  ): boolean {
    const gl = this.gl!;
    gl.disable(gl.SCISSOR_TEST);
    const texture = this.uniforms?.texture ?? 0;
    if (Math.abs(texture) < 1e-5) {
      gl.bindFramebuffer(gl.FRAMEBUFFER, target);
      return this.finishPass(w, h, 0, !noClip, work.from);
    }
    this.attach(work.finish);
    if (!this.finishPass(w, h, 1, false, work.from)) return false;
    this.attach(work.blur);
    this.usmPass(w, h, 0, work.finish, false, work.finish);
    gl.bindFramebuffer(gl.FRAMEBUFFER, target);
    this.usmPass(w, h, 1, work.blur, !noClip, work.finish);
    return true;
  }

  /**
   * Draws the picture on the canvas. With `scale` below 1 the canvas holds
   * that share of the output's width and height, and the page scales it up
   * with the canvas's box: a picture for while a control moves, which the
   * caller redraws at 1 once it rests.
   * A changed inversion or geometry is then inverted at the reduced size too,
   * and the full positive waits for the full draw; the texture (sharpening)
   * passes run at the reduced size with their radius scaled alike. Answers
   * whether the picture was drawn reduced.
   */
  draw(scale = 1): boolean {
    const gl = this.gl;
    if (!gl || !this.available || !this.hasSource || gl.isContextLost()) return false;
    if (scale < 1 && this.drawReduced(scale)) return true;
    this.sizeCanvas(this.srcW, this.srcH);
    this.reducedOnCanvas = false;
    // The inverted positive depends only on the source, the inversion and the
    // geometry: a finishing slider redraws from the one already in interTex.
    if (this.inv && this.invertDirty) this.invertPass();
    this.drawFinishAndTexture(this.srcW, this.srcH, null);
    return false;
  }

  private sizeCanvas(w: number, h: number): void {
    if (this.canvas.width !== w) this.canvas.width = w;
    if (this.canvas.height !== h) this.canvas.height = h;
  }

  /** True when the context draws on the CPU (SwiftShader, llvmpipe, softpipe). */
  get software(): boolean {
    const gl = this.gl;
    if (!gl) return false;
    if (this.softwareAnswer === null) {
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      const name = String(info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER));
      this.softwareAnswer = /swiftshader|llvmpipe|softpipe/i.test(name);
    }
    return this.softwareAnswer;
  }

  private drawReduced(scale: number): boolean {
    const gl = this.gl!;
    const w = Math.max(1, Math.round(this.srcW * scale));
    const h = Math.max(1, Math.round(this.srcH * scale));
    if (!this.lowInterTex || this.lowW !== w || this.lowH !== h) {
      for (const t of [this.lowInterTex, this.lowFinishTex, this.lowBlurTex]) if (t) gl.deleteTexture(t);
      this.lowInterTex = this.makeTexture(WORK_FILTER);
      this.lowFinishTex = this.makeTexture(WORK_FILTER);
      this.lowBlurTex = this.makeTexture(WORK_FILTER);
      for (const t of [this.lowInterTex, this.lowFinishTex, this.lowBlurTex]) this.allocWork(t, w, h);
      this.lowW = w;
      this.lowH = h;
      this.lowInvertDirty = true;
    }
    if (!this.uniforms) return false;
    // A current full positive is the better source; a stale one is not made
    // again at full size while the control moves.
    let from = this.interTex;
    if (this.inv && this.invertDirty) {
      if (this.lowInvertDirty) this.invertPass({ w, h });
      from = this.lowInterTex;
    }
    // Drawn straight into a canvas of the reduced size: no pass scales it up.
    this.sizeCanvas(w, h);
    this.reducedOnCanvas = true;
    return this.drawFinishAndTexture(w, h, null, false, { from, finish: this.lowFinishTex, blur: this.lowBlurTex });
  }

  private ensureReadTarget(): boolean {
    const gl = this.gl!;
    if (!this.readTex || this.readW !== this.srcW || this.readH !== this.srcH) {
      if (this.readTex) gl.deleteTexture(this.readTex);
      this.readTex = this.makeTexture(gl.NEAREST);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, this.srcW, this.srcH, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
      this.readW = this.srcW;
      this.readH = this.srcH;
      if (!this.readFbo) this.readFbo = gl.createFramebuffer();
      gl.bindFramebuffer(gl.FRAMEBUFFER, this.readFbo);
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, this.readTex, 0);
    } else {
      gl.bindFramebuffer(gl.FRAMEBUFFER, this.readFbo);
    }
    return gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
  }

  /** The finished colour at (x, y), y upwards, before texture and overlay. */
  readPixel(x: number, y: number): [number, number, number] | null {
    if (x < 0 || y < 0 || x > this.srcW - 1 || y > this.srcH - 1) return null;
    const r = this.readRegion(x, y, 1, 1);
    return r ? [r.data[0], r.data[1], r.data[2]] : null;
  }

  readRegion(x: number, y: number, w: number, h: number): { data: Uint8Array; w: number; h: number } | null {
    const gl = this.gl;
    if (!gl || !this.available || !this.hasSource || !this.prog || !this.uniforms || gl.isContextLost()) return null;
    const x0 = Math.min(Math.max(0, Math.floor(x)), this.srcW - 1);
    const y0 = Math.min(Math.max(0, Math.floor(y)), this.srcH - 1);
    const rw = Math.min(Math.max(1, Math.floor(w)), this.srcW - x0);
    const rh = Math.min(Math.max(1, Math.floor(h)), this.srcH - y0);
    // A reduced draw leaves the full positive to the next full draw: make
    // it now, so that the colour read is the one of the picture at rest.
    if (this.inv && this.invertDirty) this.invertPass();
    if (!this.ensureReadTarget()) {
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      return null;
    }
    gl.enable(gl.SCISSOR_TEST);
    gl.scissor(x0, y0, rw, rh);
    gl.useProgram(this.prog);
    this.finishPass(this.srcW, this.srcH, 0, false);
    gl.disable(gl.SCISSOR_TEST);
    const data = new Uint8Array(rw * rh * 4);
    gl.readPixels(x0, y0, rw, rh, gl.RGBA, gl.UNSIGNED_BYTE, data);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    return { data, w: rw, h: rh };
  }

  renderExport(
    halfs: Uint16Array,
    w: number,
    h: number,
    inversion: InversionUniforms,
    finish: FinishUniforms,
    lut: ToneLut,
    colorGrade: ColorGradeUniforms,
    colorMix: ColorMixUniforms,
    perZone: PerZoneUniforms,
    float16: boolean
  ): { data: Float32Array | Uint8Array; w: number; h: number } | null {
    const gl = this.gl;
    if (!gl || !this.available || !this.prog || !this.invProg) return null;
    const max = this.maxTextureSize();
    if (w > max || h > max) return null;
    if (!this.setSourceFloat(halfs, w, h)) return null;
    this.setInversion(inversion);
    this.setGeometry(identityGeometry(w, h));
    this.setUniforms(finish);
    this.setLut(lut);
    this.setColorGrade(colorGrade);
    this.setColorMix(colorMix);
    this.setPerZoneWb(perZone);
    const target = this.makeTexture(gl.NEAREST);
    if (float16) gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA16F, w, h, 0, gl.RGBA, gl.HALF_FLOAT, null);
    else gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    const fb = gl.createFramebuffer();
    const cleanup = () => {
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      gl.deleteFramebuffer(fb);
      gl.deleteTexture(target);
    };
    this.invertPass();
    gl.bindFramebuffer(gl.FRAMEBUFFER, fb);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, target, 0);
    if (gl.checkFramebufferStatus(gl.FRAMEBUFFER) !== gl.FRAMEBUFFER_COMPLETE) {
      cleanup();
      return null;
    }
    this.drawFinishAndTexture(w, h, fb);
    gl.bindFramebuffer(gl.FRAMEBUFFER, fb);
    let data: Float32Array | Uint8Array;
    if (float16) {
      data = new Float32Array(w * h * 4);
      gl.readPixels(0, 0, w, h, gl.RGBA, gl.FLOAT, data);
    } else {
      data = new Uint8Array(w * h * 4);
      gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, data);
    }
    cleanup();
    flipRows(data, w, h);
    return { data, w, h };
  }

  /**
   * Drops the current picture and the memory it holds (the source, the work
   * textures and the canvas's backing store); the programs stay compiled.
   * Nothing is drawn or read until a new source is set.
   */
  forgetSource(): void {
    const gl = this.gl;
    if (gl && !gl.isContextLost()) {
      for (const t of [this.srcTexF, this.interTex, this.finishTex, this.blurTmpTex]) if (t) this.allocWork(t, 1, 1);
      for (const t of [this.lowInterTex, this.lowFinishTex, this.lowBlurTex]) if (t) gl.deleteTexture(t);
      this.sizeCanvas(1, 1);
    }
    this.reducedOnCanvas = false;
    this.lowInterTex = null;
    this.lowFinishTex = null;
    this.lowBlurTex = null;
    this.lowW = 0;
    this.lowH = 0;
    this.hasSource = false;
    this.srcW = 0;
    this.srcH = 0;
    this.invertDirty = true;
    this.lowInvertDirty = true;
  }

  dispose(): void {
    const gl = this.gl;
    if (!gl) return;
    for (const t of [this.srcTexF, this.interTex, this.finishTex, this.blurTmpTex, this.lutTex, this.readTex, this.lowInterTex, this.lowFinishTex, this.lowBlurTex]) {
      if (t) gl.deleteTexture(t);
    }
    for (const f of [this.fbo, this.readFbo]) if (f) gl.deleteFramebuffer(f);
    for (const p of [this.prog, this.invProg, this.usmProg]) if (p) gl.deleteProgram(p);
    if (this.vao) gl.deleteVertexArray(this.vao);
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    this.gl = null;
    this.available = false;
    this.hasSource = false;
  }
}
