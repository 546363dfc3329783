// The WebGPU HDR preview: a half-float canvas with extended tone mapping that
// goes above SDR white. Only the viewport of a Windows build creates it; the
// Linux build keeps the HDR mode hidden. The browser's WebGPU types are not
// part of this build's type library, so the few objects used are typed here
// loosely.
import { buildUniformsInput, packHdrUniforms, HDR_UNIFORMS_SIZE } from './hdr-uniforms';
import { FINISH_WGSL, INVERT_WGSL } from './wgsl';
import { identityLut } from './webgl';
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

export { packHdrUniforms, buildUniformsInput };

/* eslint-disable @typescript-eslint/no-explicit-any */
type Gpu = any;

// GPUTextureUsage / GPUBufferUsage flags.
const TEX_COPY_DST = 0x02;
const TEX_BINDING = 0x04;
const TEX_RENDER = 0x10;
const BUF_COPY_DST = 0x08;
const BUF_STORAGE = 0x80;

export class WebGPUFinishRenderer {
  canvas: HTMLCanvasElement;
  private device: Gpu;
  private ctx: Gpu;
  private sampler: Gpu;
  private uniformBuffer: Gpu;
  private invertPipeline: Gpu;
  private finishPipeline: Gpu;
  private lutTex: Gpu;
  private srcTex: Gpu = null;
  private interTex: Gpu = null;
  srcW = 0;
  srcH = 0;
  hasSource = false;
  finish: FinishUniforms | null = null;
  cg: ColorGradeUniforms | null = null;
  cm: ColorMixUniforms | null = null;
  pz: PerZoneUniforms | null = null;
  clip: ClipUniforms | null = null;
  inv: InversionUniforms | null = null;
  geom: GeometryUniforms = identityGeometry(1, 1);
  finishMode = 0;

  private constructor(canvas: HTMLCanvasElement, device: Gpu, ctx: Gpu) {
    this.canvas = canvas;
    this.device = device;
    this.ctx = ctx;
  }

  static async create(canvas: HTMLCanvasElement): Promise<WebGPUFinishRenderer | null> {
    try {
      const gpu = (navigator as Gpu)?.gpu;
      if (!gpu) return null;
      const adapter = await gpu.requestAdapter();
      if (!adapter) return null;
      const device = await adapter.requestDevice();
      if (!device) return null;
      const ctx = canvas.getContext('webgpu' as never) as Gpu;
      if (!ctx) {
        device.destroy();
        return null;
      }
      ctx.configure({ device, format: 'rgba16float', alphaMode: 'opaque', toneMapping: { mode: 'extended' } });
      const r = new WebGPUFinishRenderer(canvas, device, ctx);
      device.pushErrorScope('validation');
      const pipeline = (code: string, entry: string) =>
        device.createRenderPipeline({
          layout: 'auto',
          vertex: { module: device.createShaderModule({ code }), entryPoint: 'vs_main' },
          fragment: { module: device.createShaderModule({ code }), entryPoint: entry, targets: [{ format: 'rgba16float' }] },
          primitive: { topology: 'triangle-list' }
        });
      r.invertPipeline = pipeline(INVERT_WGSL, 'fs_invert');
      r.finishPipeline = pipeline(FINISH_WGSL, 'fs_finish');
      const err = await device.popErrorScope();
      if (err) {
        console.error('WebGPUFinishRenderer: shader/pipeline validation failed:', err.message);
        device.destroy();
        return null;
      }
      r.sampler = device.createSampler({
        magFilter: 'linear',
        minFilter: 'linear',
        addressModeU: 'clamp-to-edge',
        addressModeV: 'clamp-to-edge'
      });
      r.uniformBuffer = device.createBuffer({ size: HDR_UNIFORMS_SIZE, usage: BUF_STORAGE | BUF_COPY_DST });
      r.lutTex = device.createTexture({ size: [256, 1], format: 'rgba8unorm', usage: TEX_BINDING | TEX_COPY_DST });
      r.setLut(identityLut());
      return r;
    } catch (e) {
      console.error('WebGPUFinishRenderer.create failed:', e);
      return null;
    }
  }

  setSourceFloat(halfs: Uint16Array, w: number, h: number): boolean {
    if (w <= 0 || h <= 0) return false;
    try {
      const tex = this.device.createTexture({ size: [w, h], format: 'rgba16float', usage: TEX_BINDING | TEX_COPY_DST });
      this.device.queue.writeTexture({ texture: tex }, halfs, { bytesPerRow: 8 * w, rowsPerImage: h }, [w, h]);
      this.srcTex?.destroy();
      this.srcTex = tex;
      this.srcW = w;
      this.srcH = h;
      this.hasSource = true;
      return true;
    } catch (e) {
      console.error('WebGPUFinishRenderer.setSourceFloat failed:', e);
      return false;
    }
  }

  setLut(lut: ToneLut): void {
    this.device.queue.writeTexture({ texture: this.lutTex }, lut, { bytesPerRow: 1024, rowsPerImage: 1 }, [256, 1]);
  }
  setUniforms(u: FinishUniforms): void {
    this.finish = u;
  }
  setColorGrade(u: ColorGradeUniforms): void {
    this.cg = u;
  }
  setColorMix(u: ColorMixUniforms): void {
    this.cm = u;
  }
  setPerZoneWb(u: PerZoneUniforms): void {
    this.pz = u;
  }
  setClip(u: ClipUniforms): void {
    this.clip = u;
  }
  setInversion(u: InversionUniforms): void {
    this.inv = u;
  }

  setGeometry(g: GeometryUniforms): void {
    this.geom = { ...g, view_off: g.view_off ?? [0, 0], view_scale: g.view_scale ?? [1, 1] };
    this.canvas.width = Math.max(1, g.outW);
    this.canvas.height = Math.max(1, g.outH);
    this.interTex?.destroy();
    this.interTex = this.device.createTexture({
      size: [Math.max(1, g.outW), Math.max(1, g.outH)],
      format: 'rgba16float',
      usage: TEX_BINDING | TEX_RENDER
    });
  }

  render(): void {
    if (!this.hasSource || !this.interTex) return;
    const block = packHdrUniforms(
      buildUniformsInput({
        finish: this.finish,
        cg: this.cg,
        cm: this.cm,
        pz: this.pz,
        clip: this.clip,
        inv: this.inv,
        geom: this.geom,
        finishMode: this.finishMode
      })
    );
    const d = this.device;
    d.queue.writeBuffer(this.uniformBuffer, 0, block);
    const enc = d.createCommandEncoder();
    const pass = (view: Gpu, pipeline: Gpu, entries: Gpu[]) => {
      const p = enc.beginRenderPass({
        colorAttachments: [{ view, clearValue: { r: 0, g: 0, b: 0, a: 1 }, loadOp: 'clear', storeOp: 'store' }]
      });
      p.setPipeline(pipeline);
      p.setBindGroup(0, d.createBindGroup({ layout: pipeline.getBindGroupLayout(0), entries }));
      p.draw(3);
      p.end();
    };
    const common = [
      { binding: 0, resource: { buffer: this.uniformBuffer } },
      { binding: 1, resource: this.sampler }
    ];
    pass(this.interTex.createView(), this.invertPipeline, [...common, { binding: 2, resource: this.srcTex.createView() }]);
    pass(this.ctx.getCurrentTexture().createView(), this.finishPipeline, [
      ...common,
      { binding: 2, resource: this.interTex.createView() },
      { binding: 3, resource: this.lutTex.createView() }
    ]);
    d.queue.submit([enc.finish()]);
  }

  dispose(): void {
    this.srcTex?.destroy();
    this.interTex?.destroy();
    this.lutTex?.destroy();
    this.uniformBuffer?.destroy();
    this.device?.destroy();
    this.srcTex = this.interTex = null;
    this.hasSource = false;
  }
}
