// Starts `vantrel --serve` on a temporary data folder and talks to it the way
// the page does. Every start gets its own folder and port; stop() removes both.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';

const SERVING = /serving (http:\/\/127\.0\.0\.1:(\d+)\/)\?token=(\S+)/;

export async function startBridge(exe, { timeoutMs = 30000, env: extra = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'vantrel-e2e-'));
  const env = {
    ...process.env,
    ...extra,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    HOME: home
  };
  const child = spawn(exe, ['--serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "serving" line within ${timeoutMs} ms:\n${output}`)), timeoutMs);
    const onData = (chunk) => {
      output += chunk;
      const m = SERVING.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve({ base: m[1], token: m[3] });
      }
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', onData);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`vantrel --serve exited with ${code}:\n${output}`));
    });
  });
  child.removeAllListeners('exit');

  const bridge = {
    base: url.base,
    token: url.token,
    pageUrl: `${url.base}?token=${url.token}`,
    home,
    dataDir: join(env.XDG_DATA_HOME, 'com.vantrel.app'),
    log: () => output,
    /** Sends a command as the page would; resolves to {status, body}. */
    async command(name, args = {}) {
      const res = await fetch(`${url.base}__cmd/${name}`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-vantrel-token': url.token },
        body: JSON.stringify(args)
      });
      const text = await res.text();
      return { status: res.status, body: text === '' ? null : JSON.parse(text) };
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(home, { recursive: true, force: true });
    }
  };
  return bridge;
}

/**
 * Reads `read()` until it gives `want` (deep equality) or `timeoutMs` has
 * passed, and returns the last value read: for stored state that follows a
 * debounced save, so that the caller asserts on it once it has settled.
 */
export async function settledValue(read, want, { timeoutMs = 15000, everyMs = 100 } = {}) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (isDeepStrictEqual(value, want) || Date.now() > until) return value;
    await new Promise((r) => setTimeout(r, everyMs));
  }
}
