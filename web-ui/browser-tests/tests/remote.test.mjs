// Remote access with the real link SDK: a relay simulator on a loopback
// address assigns the server ID, and the console shows it once the remote
// switch is on (and hides it again when it goes off).
import { spawn } from 'node:child_process';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { bridgeLibrary, consoleSuite, eventually, relaySimulator, text } from '../lib/harness.mjs';

const RELAY = '127.0.0.2';
const SERVER_ID = 'CONSOLE42';

// Starts the relay simulator and resolves once it listens.
function startRelay() {
  const child = spawn(relaySimulator, ['--listen', RELAY, '--assign-id', SERVER_ID], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  return new Promise((resolveRelay, reject) => {
    const timer = setTimeout(() => reject(new Error(`relay simulator did not start\n${output}`)), 15000);
    child.on('exit', (code) => reject(new Error(`relay simulator exited (${code})\n${output}`)));
    child.stdout.on('data', () => {
      if (output.includes(`relay on ${RELAY}`)) {
        clearTimeout(timer);
        child.removeAllListeners('exit');
        resolveRelay({ child, output: () => output });
      }
    });
  });
}

describe('remote access with the real SDK', () => {
  let relay;
  before(async () => {
    relay = await startRelay();
  });
  after(() => relay?.child.kill('SIGTERM'));
  const suite = consoleSuite(
    { before, after, beforeEach, afterEach },
    { bridge: bridgeLibrary, env: { MORVANE_RELAY_ADDRS: RELAY, MORVANE_RELAY_HOSTS: '' } },
  );

  it('shows the server ID the relays assigned while the remote switch is on', async () => {
    const page = await suite.open();
    await page.click('.nav-settings');
    await page.locator('#view-settings').waitFor();
    await suite.server.api('/v1/settings', {
      method: 'PUT',
      body: { self_name: 'NAS', password: 'Abcdef12', remote_enabled: true, deletable: false },
    });

    await eventually(async () => assert.equal(await page.inputValue('#remoteCode'), SERVER_ID), 30000);
    assert.equal(await text(page.locator('#linkBackendStatus')), `Server ID：${SERVER_ID}`);
    assert.equal((await suite.server.api('/v1/settings')).link.remote_code, SERVER_ID);
    assert.match(relay.output(), /assign/i);

    // Off: the ID is no longer shown, by the page or by the API.
    await page.click('.remote-switch');
    await page.locator('#remoteCodeRow').waitFor({ state: 'hidden' });
    await eventually(async () => assert.equal((await suite.server.api('/v1/settings')).link.remote_code, ''));
    assert.deepEqual(page.pageErrors, []);
  });
});
