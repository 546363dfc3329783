import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DebugLine } from '$lib/client/types';
import { LineQueue, formatArg, formatArgs } from './console';

describe('console line queue', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function queue() {
    const batches: DebugLine[][] = [];
    const q = new LineQueue(async (lines) => {
      batches.push(lines);
    });
    return { q, batches };
  }

  it('sends 49 lines together after a second, and the 50th line at once', () => {
    const { q, batches } = queue();
    for (let i = 0; i < 49; i++) q.push('INFO', `line ${i}`);
    vi.advanceTimersByTime(999);
    expect(batches).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(batches.length).toBe(1);
    expect(batches[0].length).toBe(49);

    for (let i = 0; i < 50; i++) q.push('WARN', `again ${i}`);
    expect(batches.length).toBe(2);
    expect(batches[1].length).toBe(50);
    vi.advanceTimersByTime(5000);
    expect(batches.length).toBe(2); // the timer went with the batch
  });

  it('takes new lines into a fresh queue while a send is running, and drops a failed batch', async () => {
    const sent: DebugLine[][] = [];
    let fail = true;
    const q = new LineQueue(async (lines) => {
      sent.push(lines);
      if (fail) throw 'debug log closed';
    });
    q.push('INFO', 'a');
    q.flush();
    q.push('INFO', 'b');
    expect(q.pending).toBe(1);
    await Promise.resolve();
    fail = false;
    q.flush();
    expect(sent.map((b) => b.map((l) => l.msg))).toEqual([['a'], ['b']]);
  });
});

describe('console line text', () => {
  it('writes an error as name, message, a newline and its stack', () => {
    const err = new TypeError('bad thing');
    err.stack = 'TypeError: bad thing\n    at f (x.js:1:2)';
    expect(formatArg(err)).toBe('TypeError: bad thing\nTypeError: bad thing\n    at f (x.js:1:2)');
    const bare = new Error('no stack');
    bare.stack = undefined;
    expect(formatArg(bare)).toBe('Error: no stack\n');
  });

  it('joins texts unchanged, values as JSON, and falls back to plain text', () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(formatArgs(['catalog hydrate failed', { a: 1 }, [1, 'x'], 3, null])).toBe(
      'catalog hydrate failed {"a":1} [1,"x"] 3 null'
    );
    expect(formatArg(undefined)).toBe('undefined');
    expect(formatArg(cyclic)).toBe('[object Object]');
    expect(formatArg(() => 1)).toBe('() => 1');
  });
});
