// Debug mode: every console line of the page goes to the native debug log.
// Lines are queued and sent in batches, at 50 lines at once or after one second,
// whichever comes first; a batch that fails to send is dropped.
import { client } from '$lib/client/commands';
import type { DebugLine } from '$lib/client/types';
import { debugMode } from '$lib/stores/app';

export const BATCH_LINES = 50;
export const FLUSH_MS = 1000;

/** Where a batch of lines goes; the page sends them with "debug_log_append". */
export type LineSink = (lines: DebugLine[]) => Promise<unknown>;

/** A queue of log lines with one flush timer. */
export class LineQueue {
  private lines: DebugLine[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly sink: LineSink) {}

  push(level: string, msg: string): void {
    this.lines.push({ level, msg });
    if (this.lines.length >= BATCH_LINES) {
      this.flush();
    } else if (this.timer === null) {
      this.timer = setTimeout(() => this.flush(), FLUSH_MS);
    }
  }

  flush(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (this.lines.length === 0) return;
    const batch = this.lines;
    this.lines = [];
    this.sink(batch).catch(() => {
      // A lost batch must not produce more lines about itself.
    });
  }

  get pending(): number {
    return this.lines.length;
  }
}

/** One console argument as log text. */
export function formatArg(arg: unknown): string {
  if (arg instanceof Error) return `${arg.name}: ${arg.message}\n${arg.stack ?? ''}`;
  if (typeof arg === 'string') return arg;
  try {
    const json = JSON.stringify(arg);
    if (json !== undefined) return json;
  } catch {
    // Cycles and the like: fall back to the plain text form.
  }
  return String(arg);
}

export function formatArgs(args: unknown[]): string {
  return args.map(formatArg).join(' ');
}

const queue = new LineQueue((lines) => client.debugLogAppend(lines));

export function queueLogLine(level: string, msg: string): void {
  queue.push(level, msg);
}

export function flushLogLines(): void {
  queue.flush();
}

type ConsoleFn = (...args: unknown[]) => void;
let saved: { log: ConsoleFn; warn: ConsoleFn; error: ConsoleFn } | null = null;

function onError(e: ErrorEvent): void {
  queueLogLine('ERROR', `uncaught ${e.message} @ ${e.filename}:${e.lineno}`);
}

function onRejection(e: PromiseRejectionEvent): void {
  queueLogLine('ERROR', `unhandled rejection ${formatArg(e.reason)}`);
}

/** Starts forwarding console lines and uncaught errors; a second call does nothing. */
export function captureOn(): void {
  if (saved) return;
  saved = { log: console.log, warn: console.warn, error: console.error };
  const wrap = (level: string, original: ConsoleFn): ConsoleFn =>
    function (...args: unknown[]) {
      queueLogLine(level, formatArgs(args));
      original.apply(console, args);
    };
  console.log = wrap('INFO', saved.log);
  console.warn = wrap('WARN', saved.warn);
  console.error = wrap('ERROR', saved.error);
  if (typeof window !== 'undefined') {
    window.addEventListener('error', onError);
    window.addEventListener('unhandledrejection', onRejection);
  }
}

/** Puts the console back as it was and removes the window listeners. */
export function captureOff(): void {
  if (!saved) return;
  console.log = saved.log;
  console.warn = saved.warn;
  console.error = saved.error;
  saved = null;
  if (typeof window !== 'undefined') {
    window.removeEventListener('error', onError);
    window.removeEventListener('unhandledrejection', onRejection);
  }
}

/** Switches debug mode; the preference is saved at once, every failure ignored. */
export async function setDebugMode(on: boolean, clearLog = false): Promise<void> {
  debugMode.set(on);
  await client.savePref('debug_mode', on ? 'on' : 'off').catch(() => {});
  if (on) {
    captureOn();
    await client.debugSet(true).catch(() => {});
    return;
  }
  flushLogLines();
  await client.debugSet(false).catch(() => {});
  if (clearLog) await client.debugClear().catch(() => {});
  captureOff();
}
