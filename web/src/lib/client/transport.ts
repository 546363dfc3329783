// The one channel between the page and the native side.
//
// In the application window the page is served from vantrel://localhost/ and
// every command is a POST to vantrel://localhost/__cmd/<name>; native events
// arrive through window.__vantrel_event(name, payload).
//
// Through the test bridge (`vantrel --serve`) the page is served over loopback
// HTTP: commands are same-origin POSTs to /__cmd/<name> carrying the token of
// the page's own URL in x-vantrel-token, and events stream from /__events as
// Server-Sent Events.
//
// Answers: 200 with JSON (or raw bytes as application/octet-stream); any other
// status carries the native error sentence as a JSON string, and a command's
// promise rejects with a `CommandError` holding that sentence (a platform
// request rejects with the sentence itself).

import { CommandError } from './command_error';

export const WINDOW_SCHEME = 'vantrel:';
const WINDOW_ORIGIN = 'vantrel://localhost';

export interface Channel {
  /** Where command and platform requests go ('' = same origin). */
  base: string;
  /** Token of the test bridge, null in the window. */
  token: string | null;
}

/** The channel for a page loaded at `href`. */
export function channelFor(href: string): Channel {
  const url = new URL(href);
  if (url.protocol === WINDOW_SCHEME) return { base: WINDOW_ORIGIN, token: null };
  return { base: '', token: url.searchParams.get('token') };
}

let current: Channel | null = null;

function channel(): Channel {
  if (!current) {
    current =
      typeof location === 'undefined' ? { base: '', token: null } : channelFor(location.href);
  }
  return current;
}

/** The text a failed request rejects with. */
export function errorText(body: string, status: number): string {
  if (body !== '') {
    try {
      const parsed: unknown = JSON.parse(body);
      if (typeof parsed === 'string') return parsed;
    } catch {
      // Not JSON: the body itself is the message.
    }
    return body;
  }
  return `request failed with status ${status}`;
}

// What a failed request rejects with: a CommandError for a command, the
// sentence itself for a platform request.
function failure(command: string | null, sentence: string, status: number): unknown {
  return command === null ? sentence : new CommandError(command, sentence, status);
}

async function answer(res: Response, command: string | null): Promise<unknown> {
  if (!res.ok) throw failure(command, errorText(await res.text(), res.status), res.status);
  const type = res.headers.get('content-type') ?? '';
  if (type.startsWith('application/octet-stream')) return res.arrayBuffer();
  const text = await res.text();
  return text === '' ? null : JSON.parse(text);
}

async function post(
  path: string,
  body: BodyInit,
  headers: Record<string, string>,
  command: string | null
): Promise<unknown> {
  const ch = channel();
  const all: Record<string, string> = { ...headers };
  if (ch.token !== null) all['x-vantrel-token'] = ch.token;
  let res: Response;
  try {
    res = await fetch(`${ch.base}${path}`, { method: 'POST', body, headers: all });
  } catch (err) {
    throw failure(command, err instanceof Error ? err.message : String(err), 0);
  }
  return answer(res, command);
}

/** Sends one command with JSON arguments. Rejects with a CommandError. */
export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return post(`/__cmd/${name}`, JSON.stringify(args), { 'content-type': 'application/json' }, name) as Promise<T>;
}

/** Sends one command with a raw body and text headers. */
export function invokeRaw<T>(
  name: string,
  body: ArrayBuffer | ArrayBufferView,
  headers: Record<string, string>
): Promise<T> {
  return post(
    `/__cmd/${name}`,
    body as BodyInit,
    { ...headers, 'content-type': 'application/octet-stream' },
    name
  ) as Promise<T>;
}

/** Asks the shell for a platform facility (dialogs and the like) that is no command. */
export function platform<T>(op: string, args: Record<string, unknown> = {}): Promise<T> {
  return post(`/__platform/${op}`, JSON.stringify(args), { 'content-type': 'application/json' }, null) as Promise<T>;
}

// --- events -------------------------------------------------------------

type Handler = (payload: unknown) => void;
const handlers = new Map<string, Set<Handler>>();
let source: EventSource | null = null;
const streamed = new Set<string>();

function dispatch(name: string, payload: unknown): void {
  for (const h of [...(handlers.get(name) ?? [])]) {
    try {
      h(payload);
    } catch (err) {
      console.error(`event ${name} handler failed`, err);
    }
  }
}

function followStream(name: string): void {
  const ch = channel();
  if (ch.base !== '' || typeof EventSource === 'undefined') return;
  if (!source) {
    const q = ch.token === null ? '' : `?token=${encodeURIComponent(ch.token)}`;
    source = new EventSource(`/__events${q}`);
  }
  if (streamed.has(name)) return;
  streamed.add(name);
  source.addEventListener(name, (e) => {
    let payload: unknown = null;
    try {
      payload = JSON.parse((e as MessageEvent<string>).data);
    } catch {
      payload = (e as MessageEvent<string>).data;
    }
    dispatch(name, payload);
  });
}

if (typeof window !== 'undefined') {
  window.__vantrel_event = dispatch;
}

/** Listens to a native event; the returned function stops listening. */
export function listen<T>(name: string, handler: (payload: T) => void): () => void {
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  const h = handler as Handler;
  set.add(h);
  followStream(name);
  return () => {
    set.delete(h);
  };
}
