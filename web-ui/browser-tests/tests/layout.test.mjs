// Layout at the four reference widths in both languages. Saves screenshots
// for review (not compared pixel by pixel) and checks what a broken style
// sheet would get wrong: horizontal overflow and the place of the log panel.
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { consoleSuite, eventually, screenshotDir } from '../lib/harness.mjs';

const WIDTHS = [1540, 1000, 700, 400];

async function seed(server) {
  const add = (path) => server.api('/v1/resources/file-folder', { method: 'POST', body: { path, label: null } });
  await add(`${server.browseRoot}/Movies`);
  await add(`${server.browseRoot}/Movies/Big Trip (2024).mkv`);
  await add(`${server.browseRoot}/holiday.mp4`);
  await server.api('/v1/resources/url', { method: 'POST', body: { url: 'https://media.example/library', label: 'Media server' } });
}

async function box(page, selector) {
  return page.locator(selector).boundingBox();
}

async function noHorizontalOverflow(page, what) {
  const [scrollWidth, innerWidth] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(scrollWidth <= innerWidth, `${what}: page is ${scrollWidth} px wide in a ${innerWidth} px window`);
}

describe('layout', () => {
  const suite = consoleSuite({ before, after, beforeEach, afterEach });
  mkdirSync(screenshotDir, { recursive: true });

  for (const language of ['zh', 'en']) {
    it(`${language}: resources, settings and picker at ${WIDTHS.join(', ')} px`, async () => {
      await seed(suite.server);
      for (const width of WIDTHS) {
        const page = await suite.open({ width, height: 900 });
        await page.selectOption('#languageSelect', language);
        await page.locator('#runtimeLogList .log-entry').first().waitFor();
        await eventually(async () => assert.ok(!(await page.locator('#linkBackendStatus').evaluate((n) => n.classList.contains('status-checking')))));
        const shot = async (name) => {
          // Let hover and fade transitions end so the picture shows a settled page.
          await page.evaluate(() => Promise.all(document.getAnimations().map((animation) => animation.finished)));
          await page.screenshot({ path: join(screenshotDir, `${name}-${language}-${width}.png`) });
        };

        await noHorizontalOverflow(page, `resources at ${width}`);
        const area = await box(page, '.resource-area');
        const panel = await box(page, '.log-panel');
        assert.equal(Math.round(panel.width), width > 1200 ? 320 : Math.round(area.width), `log panel width at ${width}`);
        if (width > 1200) {
          assert.ok(panel.x >= area.x + area.width + 23, `log panel beside the list at ${width}`);
        } else {
          assert.ok(panel.y >= area.y + area.height, `log panel below the list at ${width}`);
          assert.equal(Math.round(panel.height), width > 760 ? 360 : 320, `log panel height at ${width}`);
        }
        await shot('resources');
        await page.screenshot({ path: join(screenshotDir, `resources-full-${language}-${width}.png`), fullPage: true });

        await page.click('.nav-settings');
        await page.locator('#view-settings').waitFor();
        await noHorizontalOverflow(page, `settings at ${width}`);
        const settings = await box(page, '.settings-panel');
        assert.ok(settings.x >= 0 && settings.x + settings.width <= width, `settings panel inside the window at ${width}`);
        await shot('settings');
        await page.click('#settingsCloseBtn');

        await page.click('#addFileBtn');
        await page.locator('#browserList .browser-entry').first().waitFor();
        const dialog = await box(page, '#browserDialog');
        assert.ok(dialog.x >= 0 && dialog.x + dialog.width <= width, `picker inside the window at ${width}`);
        await shot('picker');
        await page.click('#closeBrowserBtn');

        await page.click('#deviceMenuBtn');
        await page.locator('#deviceList .device-message img').waitFor();
        const popover = await box(page, '#devicePopover');
        assert.ok(popover.x >= 0 && popover.x + popover.width <= width, `device popover inside the window at ${width}`);
        await shot('devices');

        await page.click('.nav-help');
        await noHorizontalOverflow(page, `help at ${width}`);
        await shot('help');
        assert.deepEqual(page.pageErrors, []);
        await page.context().close();
      }
    });
  }

  it('empty list, notice, remote settings and help pages (for review)', async () => {
    for (const language of ['zh', 'en']) {
      const page = await suite.open({ notice: true, width: 1000, height: 800 });
      await page.selectOption('#languageSelect', language);
      await page.locator('#firstVisitNoticeDialog').waitFor();
      await page.screenshot({ path: join(screenshotDir, `notice-${language}-1000.png`) });
      await page.click('#firstVisitNoticeConfirmBtn');
      await page.locator('.empty-guide').waitFor();
      await page.screenshot({ path: join(screenshotDir, `empty-${language}-1000.png`) });
      for (const topic of ['remote-service', 'ipv6-router']) {
        const help = await page.context().newPage();
        const response = await help.goto(`${suite.server.url}/help/${topic}.${language}.html`);
        assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
        await help.screenshot({ path: join(screenshotDir, `help-page-${topic}-${language}-1000.png`), fullPage: true });
        await help.close();
      }
      await page.context().close();
    }
    await suite.server.api('/v1/settings', {
      method: 'PUT',
      body: { self_name: 'Morvane NAS', password: 'Remote-2024', remote_enabled: true },
    });
    const page = await suite.open({ width: 1540, height: 900 });
    await page.click('.nav-settings');
    await page.locator('#ipv6Card').waitFor();
    await page.screenshot({ path: join(screenshotDir, 'settings-remote-zh-1540.png') });
    assert.deepEqual(page.pageErrors, []);
  });
});
