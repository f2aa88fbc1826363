// The runtime log panel: live entries, clear, and the exported file.
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { consoleSuite, eventually, text } from '../lib/harness.mjs';

async function download(page) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.click('#exportLogsBtn')]);
  return { name: file.suggestedFilename(), bytes: await readFile(await file.path()) };
}

function messages(page) {
  return page.locator('#runtimeLogList .log-message').allTextContents();
}

describe('runtime log panel', () => {
  const suite = consoleSuite({ before, after, beforeEach, afterEach });

  it('shows entries as the server logs them, and clears the view', async () => {
    const page = await suite.open();
    const listening = page.locator('#runtimeLogList .log-entry', { hasText: 'morvane nas server listening on' });
    await listening.waitFor();
    assert.equal(await text(listening.locator('.log-level')), 'INFO');
    assert.equal(await text(listening.locator('.log-target')), 'tamsel');
    assert.ok(await listening.evaluate((node) => node.classList.contains('info')));
    assert.match(await text(listening.locator('.log-time')), /^\d{2}:\d{2}:\d{2}$/);
    // The WARN about the missing bridge is styled as a warning.
    assert.ok(await page.locator('#runtimeLogList .log-entry.warn', { hasText: 'load linux morvane backend failed' }).count());

    // Something the server logs now reaches the panel through the polling.
    await suite.server.api('/v1/fs/browse?path=Movies');
    await eventually(async () => assert.ok((await messages(page)).some((m) => m.startsWith('NAS path browsed'))));

    await page.click('#clearLogsBtn');
    assert.equal(await text(page.locator('#runtimeLogList')), '等待运行日志...');
    await suite.server.api('/v1/settings', { method: 'PUT', body: { self_name: 'After clear', password: '', remote_enabled: false } });
    await eventually(async () => assert.deepEqual(await messages(page), [
      'settings updated remote_enabled=false backend=mock server_id=',
    ]));
  });

  it('exports UTF-8 with a byte-order mark and CR LF, from the last clear on', async () => {
    const page = await suite.open();
    await page.locator('#runtimeLogList .log-entry').first().waitFor();
    const { entries } = await suite.server.api('/v1/logs?after=0&limit=5000');
    const listening = entries.find((entry) => entry.message.startsWith('morvane nas server listening on'));

    let file = await download(page);
    await eventually(async () => assert.equal(await text(page.locator('#toast')), '日志已导出'));
    assert.match(file.name, /^morvane-nas-\d{8}T\d{6}Z\.log$/);
    assert.deepEqual([...file.bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    let content = file.bytes.toString('utf8').slice(1);
    assert.ok(content.endsWith('\r\n'));
    assert.ok(!/[^\r]\n/.test(content), 'every line ends with CR LF');
    let lines = content.slice(0, -2).split('\r\n');
    assert.ok(lines.length >= entries.length);
    for (const line of lines) {
      assert.match(line, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z (TRACE|DEBUG|INFO |WARN |ERROR) \S+: /);
    }
    assert.ok(
      lines.includes(`${new Date(listening.timestamp_ms).toISOString()} INFO  tamsel: ${listening.message}`),
      `no line for: ${listening.message}`,
    );
    assert.ok(lines.some((line) => / WARN  app_link: load linux morvane backend failed: /.test(line)));

    // After Clear the export starts at the moment of clearing.
    await page.click('#clearLogsBtn');
    await page.click('#exportLogsBtn');
    await eventually(async () => assert.equal(await text(page.locator('#toast')), '暂无日志可导出'));

    await suite.server.api('/v1/settings', { method: 'PUT', body: { self_name: 'Export me', password: '', remote_enabled: false } });
    await eventually(async () => assert.equal((await messages(page)).length, 1));
    file = await download(page);
    content = file.bytes.toString('utf8');
    assert.ok(content.startsWith('\uFEFF'));
    lines = content.slice(1, -2).split('\r\n');
    assert.equal(lines.length, 1);
    assert.match(lines[0], /^\S+Z INFO  app_api::handlers::settings: settings updated remote_enabled=false backend=mock server_id=$/);
    assert.deepEqual(page.pageErrors, []);
  });
});
