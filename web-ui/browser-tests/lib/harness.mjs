// Test harness: a real tamsel server on loopback with a fixture browse root,
// and Debian's Chromium driven by playwright-core.
//
// Must run inside a private network namespace (scripts/test does that):
// tamsel and Chromium only ever see loopback.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = resolve(fileURLToPath(new URL('../../..', import.meta.url)));
export const tamselBinary = resolve(repoRoot, process.env.TAMSEL_BINARY || 'build/dev/tamsel/tamsel');
// The real link bridge and the relay simulator of the same build.
export const bridgeLibrary = resolve(tamselBinary, '../../lib/libmorvane_bridge.so');
export const relaySimulator = resolve(tamselBinary, '../../tools/relay-sim/morvane-relay-sim');
export const screenshotDir = resolve(repoRoot, process.env.SCREENSHOT_DIR || 'build/browser-screenshots');

// Generous bound for anything the page does after an action; polling, never sleeping.
const EVENTUALLY_MS = 15000;

// The fixture browse root: two folders (one nested), videos, and a
// non-video file.
function writeBrowseRoot(root) {
  const files = {
    'Movies/Big Trip (2024).mkv': 'matroska',
    'Movies/trailer.mp4': 'mp4',
    'Movies/Series/episode-01.mp4': 'mp4',
    'Movies/Series/episode-02.mp4': 'mp4',
    'Concerts/live.MKV': 'matroska',
    'holiday.mp4': 'mp4',
    'notes.txt': 'not a video',
  };
  for (const [path, content] of Object.entries(files)) {
    const full = join(root, path);
    mkdirSync(join(full, '..'), { recursive: true });
    writeFileSync(full, content);
  }
  mkdirSync(join(root, 'Empty'), { recursive: true });
}

// Starts tamsel in a fresh temporary folder, with the in-process backend
// (the bridge path does not exist) unless `bridge` names the real one;
// `env` adds to its environment. Resolves once it listens.
export async function startServer({ bridge = null, env: extraEnv = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tamsel-console-'));
  const browseRoot = join(dir, 'shared');
  mkdirSync(browseRoot);
  writeBrowseRoot(browseRoot);
  const env = {
    PATH: process.env.PATH,
    NO_COLOR: '1',
    MORVANE_BRIDGE_PATH: bridge ?? join(dir, 'no-such-bridge', 'libmorvane_bridge.so'),
    NAS_BIND: '127.0.0.1:0',
    NAS_DATA_DIR: join(dir, 'data'),
    NAS_BROWSE_ROOT: browseRoot,
    ...extraEnv,
  };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name]) env[name] = process.env[name];
  }
  const child = spawn(tamselBinary, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));

  const port = await new Promise((resolvePort, reject) => {
    const timer = setTimeout(() => fail(new Error('tamsel did not start listening within 30 s')), 30000);
    const fail = (error) => {
      clearTimeout(timer);
      reject(new Error(`${error.message}\n--- tamsel output ---\n${output}`));
    };
    child.on('error', fail);
    child.on('exit', (code, signal) => fail(new Error(`tamsel exited early (${code ?? signal})`)));
    child.stdout.on('data', () => {
      const match = /listening on 127\.0\.0\.1:(\d+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolvePort(Number(match[1]));
      }
    });
  });
  child.removeAllListeners('exit');

  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    browseRoot,
    output: () => output,
    // The JSON API, for setting up and checking state behind the page's back.
    async api(path, init = {}) {
      const response = await fetch(url + path, {
        ...init,
        headers: { 'content-type': 'application/json' },
        body: init.body === undefined ? undefined : JSON.stringify(init.body),
      });
      return response.json();
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((done) => child.once('exit', done));
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  // playwright-core starts the browser with a fresh temporary profile
  // (--user-data-dir) of its own on every launch.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Retries `check` (which throws while its condition does not hold) until it
// passes or the bound runs out; returns its result.
export async function eventually(check, timeout = EVENTUALLY_MS) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((done) => setTimeout(done, 50));
    }
  }
}

// One server and one browser for a group of tests; each test gets a fresh
// browser context (own local storage) through `open`.
export function consoleSuite(hooks, serverOptions = {}) {
  const suite = { server: null, browser: null, contexts: [], serverOptions };
  hooks.before(async () => {
    suite.browser = await launchBrowser();
  });
  hooks.after(async () => {
    await suite.browser?.close();
  });
  hooks.beforeEach(async () => {
    suite.server = await startServer(suite.serverOptions);
  });
  hooks.afterEach(async () => {
    for (const context of suite.contexts.splice(0)) await context.close();
    await suite.server?.stop();
  });

  // Opens the console in a new context. Unless `notice` is true the
  // first-visit notice is marked dismissed beforehand, so it stays out of
  // the way. Page errors fail the test.
  suite.open = async ({ notice = false, width = 1540, height = 960, locale = 'zh-CN', blockStorage = false } = {}) => {
    const context = await suite.browser.newContext({ viewport: { width, height }, locale, acceptDownloads: true });
    suite.contexts.push(context);
    if (!notice) {
      await context.addInitScript(() => {
        try {
          window.localStorage.setItem('morvane-nas-first-visit-remote-notice-v1', 'dismissed');
        } catch (error) {
          // storage blocked in this test
        }
      });
    }
    if (blockStorage) {
      await context.addInitScript(() => {
        Object.defineProperty(window, 'localStorage', {
          get() {
            throw new DOMException('blocked by the test', 'SecurityError');
          },
        });
      });
    }
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    page.pageErrors = errors;
    await page.goto(suite.server.url + '/');
    // Started: the resource list has been rendered from the server.
    await page.locator('#resourceList > *').first().waitFor();
    return page;
  };
  return suite;
}

export async function text(locator) {
  return (await locator.textContent()).trim();
}
