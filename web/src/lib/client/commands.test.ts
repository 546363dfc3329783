import { afterEach, describe, expect, it, vi } from 'vitest';
import { COMMAND_TABLE, type CommandName } from './command_table';
import { CommandError } from './command_error';
import { createClient, type Transport } from './commands';
import { channelFor, errorText, invoke } from './transport';

/** A transport that records what the table sends and answers null. */
function recorder() {
  const sent: { name: string; args?: Record<string, unknown>; body?: unknown; headers?: Record<string, string> }[] = [];
  const t: Transport = {
    invoke: async (name, args) => {
      sent.push({ name, args });
      return null as never;
    },
    invokeRaw: async (name, body, headers) => {
      sent.push({ name, body, headers });
      return null as never;
    }
  };
  return { client: createClient(t), sent };
}

describe('command client conversions', () => {
  it('sends view and spec dust strokes as point pairs, and [] when a view has none', async () => {
    const { client, sent } = recorder();
    const stroke = { points: [{ x: 0.1, y: 0.2 }], r: 0.01 };
    const view = { crop: [0, 0, 10, 10], out_w: 10, out_h: 10, raw: false, dust: [stroke] };
    await client.renderView('a', {}, view);
    await client.renderView('a', {}, { crop: [0, 0, 1, 1] });
    await client.thumbnail('a', {});
    await client.workingBakedPixels('a', {}, { rot90: 1, dust: [stroke] });
    await client.exportBegin('a', {}, { dust: [stroke] }, 4096);
    expect(sent[0].args!.view).toEqual({ ...view, dust: [{ points: [[0.1, 0.2]], r: 0.01 }] });
    expect(sent[1].args!.view).toEqual({ crop: [0, 0, 1, 1], dust: [] });
    expect(sent[2].args!.view).toEqual({ dust: [] });
    expect(sent[3].args!.spec).toEqual({ rot90: 1, dust: [{ points: [[0.1, 0.2]], r: 0.01 }] });
    expect(sent[4].args).toEqual({ id: 'a', params: {}, spec: { dust: [{ points: [[0.1, 0.2]], r: 0.01 }] }, maxEdge: 4096 });
    // The caller's record is copied, never changed.
    expect(view.dust[0]).toBe(stroke);
    expect(stroke.points[0]).toEqual({ x: 0.1, y: 0.2 });
  });

  it('fills geometry defaults for the analyses and spreads given options', async () => {
    const { client, sent } = recorder();
    await client.asShotWb('id1', { temp: 5500 });
    await client.autoBrightness('id1', {}, [0.1, 0.1, 0.8, 0.8], { rot90: 3, flip_v: true, angle: -1.5 });
    expect(sent[0]).toEqual({
      name: 'as_shot_wb',
      args: { id: 'id1', params: { temp: 5500 }, crop: null, rot90: 0, flipH: false, flipV: false, angle: 0 }
    });
    expect(sent[1].args).toEqual({
      id: 'id1',
      params: {},
      crop: [0.1, 0.1, 0.8, 0.8],
      rot90: 3,
      flipH: false,
      flipV: true,
      angle: -1.5
    });
  });

  it('sends every export argument with its page default', async () => {
    const { client, sent } = recorder();
    await client.exportImage('id', {}, '/out/a.tif');
    await client.exportImageHdr('id', {}, '/out/a.jpg', null, { flip_h: true }, [{ points: [{ x: 1, y: 0 }], r: 0.2 }]);
    expect(sent[0].args).toEqual({
      id: 'id',
      params: {},
      outPath: '/out/a.tif',
      imageCrop: null,
      rot90: 0,
      flipH: false,
      flipV: false,
      angle: 0,
      dust: [],
      irRemoval: { enabled: false, sensitivity: 50 },
      format: { kind: 'tiff', bitDepth: 16 },
      metaOverride: null
    });
    expect(sent[1].args).toMatchObject({
      flipH: true,
      dust: [{ points: [[1, 0]], r: 0.2 }],
      format: { kind: 'jpeg', quality: 90 }
    });
  });

  it('puts the UTF-8 bytes of the export header in Base64, not the characters', async () => {
    const { client, sent } = recorder();
    const meta = { id: 'i', outPath: '/Users/zoë/é.jpg', readback: {}, format: { kind: 'jpeg' }, metaOverride: null };
    const pixels = new Uint8Array([1, 2, 3, 4]);
    await client.exportFinish(pixels, meta);
    expect(sent[0].name).toBe('export_finish');
    expect(sent[0].body).toBe(pixels);
    const header = sent[0].headers!['x-meta'];
    const bytes = Uint8Array.from(atob(header), (c) => c.charCodeAt(0));
    expect(new TextDecoder().decode(bytes)).toBe(JSON.stringify(meta));
    // "ë" and "é" take two bytes each in UTF-8.
    expect(bytes.length).toBe(JSON.stringify(meta).length + 2);
  });

  it('sends camelCase top-level keys and null props for a usage event without them', async () => {
    const { client, sent } = recorder();
    await client.saveEdits('id', '{}');
    await client.deleteImage('id', true);
    await client.telemetryEvent('app_launched');
    await client.loadCatalog();
    expect(sent.map((s) => [s.name, s.args])).toEqual([
      ['save_edits', { id: 'id', paramsJson: '{}' }],
      ['delete_image', { id: 'id', deleteFile: true }],
      ['telemetry_event', { name: 'app_launched', props: null }],
      ['load_catalog', {}]
    ]);
  });
});

describe('command table', () => {
  // Arguments each method can be called with; every other method takes
  // ('a', {}, {}, {}, {}, {}, 1, 1) and lets the rest default.
  const special: Record<string, unknown[]> = {
    exportImage: ['a', {}, '/out/a.tif'],
    exportImageHdr: ['a', {}, '/out/a.jpg'],
    upscaleImage: ['a', {}],
    exportFinish: [new Uint8Array(4), { id: 'a', outPath: '/o', readback: {}, format: {}, metaOverride: null }]
  };

  it('reaches every command once, sending exactly the keys of its row', async () => {
    const { client, sent } = recorder();
    const methods = Object.entries(client as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>);
    for (const [name, method] of methods) {
      await method(...(special[name] ?? ['a', {}, {}, {}, {}, {}, 1, 1]));
    }
    const reached = new Map<string, string[]>();
    for (const s of sent) {
      const keys = s.args ? Object.keys(s.args) : ['body', ...Object.keys(s.headers ?? {})];
      expect(reached.has(s.name), `${s.name} is sent by two methods`).toBe(false);
      reached.set(s.name, keys.sort());
    }
    expect([...reached.keys()].sort()).toEqual(Object.keys(COMMAND_TABLE).sort());
    for (const [name, keys] of reached) {
      expect(keys, name).toEqual([...COMMAND_TABLE[name as CommandName].args].sort());
    }
  });
});

describe('transport', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('rejects a failed command with a CommandError that reads as the sentence', async () => {
    vi.stubGlobal('fetch', async () => new Response('"not developed"', { status: 500 }));
    const err = await invoke('working_info', { id: 'a', hires: false }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect(err).toMatchObject({ command: 'working_info', sentence: 'not developed', status: 500 });
    expect(String(err)).toBe('not developed');
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Failed to fetch');
    });
    expect(await invoke('cache_size').catch((e: unknown) => e)).toMatchObject({ sentence: 'Failed to fetch', status: 0 });
  });

  it('talks to the custom scheme in the window and to the bridge with its token elsewhere', () => {
    expect(channelFor('vantrel://localhost/index.html')).toEqual({ base: 'vantrel://localhost', token: null });
    expect(channelFor('http://127.0.0.1:4567/?token=abc')).toEqual({ base: '', token: 'abc' });
    expect(channelFor('http://127.0.0.1:4567/')).toEqual({ base: '', token: null });
  });

  it.each([
    ['"not developed"', 500, 'not developed'],
    ['"invalid args `hires` for command `working_info`: command working_info missing required key hires"', 400,
      'invalid args `hires` for command `working_info`: command working_info missing required key hires'],
    ['plain failure', 502, 'plain failure'],
    ['{"x":1}', 500, '{"x":1}'],
    ['', 503, 'request failed with status 503']
  ])('rejects %s (status %i) with the native text', (body, status, text) => {
    expect(errorText(body, status)).toBe(text);
  });
});
