// Cross-site protection seen from a browser: a page served from another
// origin (a second loopback port) cannot read the settings, which hold the
// remote password, nor change them; an origin listed in NAS_CORS_ORIGINS
// can; the console itself, same-origin, is unaffected.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { launchBrowser, startServer } from '../lib/harness.mjs';

// A tiny site of its own on another port: any other web page the owner
// might have open.
async function startForeignSite() {
  const site = createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>another site</title><p>another site</p>');
  });
  await new Promise((done) => site.listen(0, '127.0.0.1', done));
  return {
    url: `http://127.0.0.1:${site.address().port}`,
    stop: () => new Promise((done) => site.close(done)),
  };
}

// Runs in the foreign page: fetches of the console's API, reporting what
// the page could read or the error the browser raised.
async function tryFromPage(page, apiUrl) {
  return page.evaluate(async (api) => {
    const attempt = async (init) => {
      try {
        const response = await fetch(api + '/v1/settings', init);
        return { status: response.status, body: await response.text() };
      } catch (error) {
        return { error: String(error) };
      }
    };
    return {
      read: await attempt(),
      change: await attempt({
        method: 'PUT',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ self_name: 'Owned', password: '', remote_enabled: false }),
      }),
    };
  }, apiUrl);
}

describe('cross-site protection', () => {
  let browser;
  let foreign;
  before(async () => {
    browser = await launchBrowser();
    foreign = await startForeignSite();
  });
  after(async () => {
    await browser?.close();
    await foreign?.stop();
  });

  async function foreignPage() {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(foreign.url + '/');
    return { context, page };
  }

  it('refuses another site the settings and their change, while the console works', async () => {
    const server = await startServer();
    try {
      const { context, page } = await foreignPage();
      const result = await tryFromPage(page, server.url);
      await context.close();
      assert.match(result.read.error ?? '', /fetch/i, JSON.stringify(result.read));
      assert.match(result.change.error ?? '', /fetch/i, JSON.stringify(result.change));
      const settings = await server.api('/v1/settings');
      assert.equal(settings.self_name, 'Morvane NAS', 'the refused change did not happen');

      // The console, same-origin, reads and changes as before.
      const console = await browser.newContext();
      const own = await console.newPage();
      const errors = [];
      own.on('pageerror', (error) => errors.push(error));
      await own.goto(server.url + '/');
      await own.locator('#resourceList > *').first().waitFor();
      const fromConsole = await tryFromPage(own, server.url);
      await console.close();
      assert.equal(fromConsole.read.status, 200);
      assert.equal(JSON.parse(fromConsole.read.body).self_name, 'Morvane NAS');
      assert.equal(fromConsole.change.status, 200, fromConsole.change.body);
      assert.equal((await server.api('/v1/settings')).self_name, 'Owned');
      assert.deepEqual(errors, []);
    } finally {
      await server.stop();
    }
  });

  it('serves an origin listed in NAS_CORS_ORIGINS', async () => {
    const server = await startServer({ env: { NAS_CORS_ORIGINS: `http://other.example, ${foreign.url}` } });
    try {
      const { context, page } = await foreignPage();
      const result = await tryFromPage(page, server.url);
      await context.close();
      assert.equal(result.read.status, 200, JSON.stringify(result.read));
      assert.equal(JSON.parse(result.read.body).self_name, 'Morvane NAS');
      assert.equal(result.change.status, 200, JSON.stringify(result.change));
      assert.equal((await server.api('/v1/settings')).self_name, 'Owned');
    } finally {
      await server.stop();
    }
  });
});
