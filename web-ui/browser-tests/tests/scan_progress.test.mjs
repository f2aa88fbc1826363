// The scan line under each shared folder: the running count while the real
// link SDK scans a large folder, the number of videos once it is done (in
// both languages), and the warning for a scan the time budget cut short.
// Saves screenshots to build/browser-screenshots/.
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { bridgeLibrary, consoleSuite, eventually, screenshotDir, text } from '../lib/harness.mjs';

const FOLDERS = 400;
const VIDEOS_PER_FOLDER = 150;
const VIDEOS = FOLDERS * VIDEOS_PER_FOLDER;

// Enough files that the first scan takes a moment to walk them.
function writeLargeTree(root) {
  for (let f = 0; f < FOLDERS; f += 1) {
    const folder = join(root, `season-${f}`);
    mkdirSync(folder, { recursive: true });
    for (let v = 0; v < VIDEOS_PER_FOLDER; v += 1) writeFileSync(join(folder, `episode-${v}.mp4`), 'x');
  }
}

function scanLine(page, label) {
  return page.locator('#resourceList .resource-row', { hasText: label }).locator('.resource-scan');
}

async function shoot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

describe('scan progress of a large folder with the real link SDK', () => {
  const suite = consoleSuite({ before, after, beforeEach, afterEach }, { bridge: bridgeLibrary });

  it('shows the running count while scanning, then the number of videos', async () => {
    const server = suite.server;
    const root = join(server.browseRoot, 'Library');
    writeLargeTree(root);
    const page = await suite.open();
    await server.api('/v1/resources/file-folder', { method: 'POST', body: { path: root, label: 'Library' } });
    await page.reload();
    const line = scanLine(page, 'Library');

    // The page asks again on its own while the scan runs: no reload from here on.
    const seen = [];
    await eventually(async () => {
      const shown = await text(line);
      const running = /^正在扫描… 已找到 (\d+) 个视频$/.exec(shown);
      if (running) seen.push(Number(running[1]));
      if (running && seen.length === 1) await shoot(page, 'scan-progress-running-zh');
      assert.equal(shown, `${VIDEOS} 个视频`);
    }, 120000);
    assert.ok(seen.length > 0, 'the running count was never shown');
    assert.ok(seen.every((count, i) => i === 0 || count >= seen[i - 1]), `counts went down: ${seen}`);
    // The walk may have found every video before the page first asks; the
    // state is still "scanning" while the listing is written.
    assert.ok(seen[0] <= VIDEOS);
    assert.equal(await line.getAttribute('data-state'), 'built');
    await shoot(page, 'scan-progress-built-zh');

    await page.selectOption('#languageSelect', 'en');
    assert.equal(await text(line), `${VIDEOS} videos`);
    assert.deepEqual(page.pageErrors, []);
  });
});

describe('scan warnings', () => {
  const suite = consoleSuite({ before, after, beforeEach, afterEach });

  it('warns under a folder whose scan the time budget cut short, and shows nothing it cannot tell', async () => {
    const server = suite.server;
    const movies = await server.api('/v1/resources/file-folder', {
      method: 'POST',
      body: { path: `${server.browseRoot}/Movies`, label: 'Movies' },
    });
    await server.api('/v1/resources/file-folder', {
      method: 'POST',
      body: { path: `${server.browseRoot}/Concerts`, label: 'Concerts' },
    });
    // The in-process backend scans nothing, so it reports "unknown"; the
    // cut-short answer of a real SDK is put in its place for one folder.
    const real = await server.api('/v1/scan');
    assert.deepEqual(real.resources.map((entry) => entry.state), ['unknown', 'unknown']);
    const page = await suite.open();
    await page.route('**/v1/scan', (route) =>
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({
          ok: true,
          resources: [
            { id: movies.resource.id, state: 'cut_short', folders: 2, videos: 1200, last_scan_ms: 32000 },
            ...real.resources.filter((entry) => entry.id !== movies.resource.id),
          ],
        }),
      }),
    );
    await page.reload();
    const warning = scanLine(page, 'Movies');
    await eventually(async () => assert.equal(await text(warning), '扫描超时，只列出了 1200 个视频，部分视频可能未列出'));
    assert.ok(await warning.evaluate((node) => node.classList.contains('warning')));
    assert.ok(await scanLine(page, 'Concerts').isHidden());

    await page.selectOption('#languageSelect', 'en');
    assert.equal(await text(warning), 'The scan ran out of time: only 1200 videos are listed, some may be missing');
    await shoot(page, 'scan-progress-cut-short-en');
    assert.deepEqual(page.pageErrors, []);
  });
});
