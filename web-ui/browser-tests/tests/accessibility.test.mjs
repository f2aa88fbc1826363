// Accessibility audit of the console's main views in both languages with
// axe-core: the main page (resources and runtime log), the settings
// overlay, the device popover and the file picker. Any serious or critical
// violation fails, except colour contrast, which follows the named palette.
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { promisify } from 'node:util';
import { bridgeLibrary, consoleSuite, eventually, tamselBinary } from '../lib/harness.mjs';

// The reference headset client of the same build.
const headsetClient = resolve(tamselBinary, '../../tools/headset/morvane-headset');

function findAxe() {
  try {
    return createRequire(import.meta.url).resolve('axe-core/axe.min.js');
  } catch (error) {
    throw new Error(`axe-core is not installed: run npm ci in web-ui/browser-tests (${error.message})`);
  }
}
const axeScript = findAxe();

const BLOCKING_IMPACTS = new Set(['serious', 'critical']);
const EXEMPT_RULES = new Set(['color-contrast']);

// axe-core's default rule set, plus the experimental rule that checks that
// a control's accessible name contains its visible text (speech users say
// what they see).
const AXE_OPTIONS = { rules: { 'label-content-name-mismatch': { enabled: true } } };

// The blocking violations, one readable block per rule: rule, impact, help
// text and address, then each offending element's selector and axe's
// summary of what is wrong with it.
function describeViolations(violations) {
  return violations
    .map((violation) => {
      const nodes = violation.nodes.map((node) => `    ${node.target.join(' ')}\n      ${node.failureSummary.replace(/\n/g, '\n      ')}`);
      return `  ${violation.id} (${violation.impact}): ${violation.help}\n  ${violation.helpUrl}\n${nodes.join('\n')}`;
    })
    .join('\n');
}

async function audit(page, view) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.addScriptTag({ path: axeScript });
  }
  // Let fades end first: axe judges what is on the screen.
  await page.evaluate(() => Promise.all(document.getAnimations().map((animation) => animation.finished)));
  const results = await page.evaluate((options) => window.axe.run(document, options), AXE_OPTIONS);
  const blocking = results.violations.filter(
    (violation) => BLOCKING_IMPACTS.has(violation.impact) && !EXEMPT_RULES.has(violation.id),
  );
  assert.ok(blocking.length === 0, `${view}: ${blocking.length} serious or critical accessibility violations\n${describeViolations(blocking)}`);
  // The audit really looked at the view: rules passed on its elements.
  assert.ok(results.passes.length > 0, `${view}: axe checked nothing`);
}

async function seed(server) {
  const add = (path) => server.api('/v1/resources/file-folder', { method: 'POST', body: { path, label: null } });
  await add(`${server.browseRoot}/Movies`);
  await add(`${server.browseRoot}/holiday.mp4`);
  await server.api('/v1/resources/url', { method: 'POST', body: { url: 'https://media.example/library', label: 'Media server' } });
}

describe('accessibility', () => {
  const suite = consoleSuite({ before, after, beforeEach, afterEach });

  for (const language of ['zh', 'en']) {
    it(`${language}: main page, settings, devices and file picker have no serious violations`, async () => {
      await seed(suite.server);
      const page = await suite.open();
      await page.selectOption('#languageSelect', language);
      assert.equal(await page.getAttribute('html', 'lang'), language === 'en' ? 'en' : 'zh-CN');
      await page.locator('#resourceList .resource-row').first().waitFor();
      await page.locator('#runtimeLogList .log-entry').first().waitFor();
      await eventually(async () => assert.ok(!(await page.locator('#linkBackendStatus').evaluate((n) => n.classList.contains('status-checking')))));
      await audit(page, `${language} main page`);
      // The brand button is named by what it shows, then where it leads.
      const home = language === 'en' ? 'Morvane NAS Back to resources' : 'Morvane NAS 返回资源列表';
      assert.equal(await page.getByRole('button', { name: home, exact: true }).count(), 1);

      await page.click('.nav-settings');
      await page.locator('#view-settings').waitFor();
      await audit(page, `${language} settings`);
      // Editing shows the confirm and cancel buttons; the eye button shows the password.
      await page.click('#passwordEditBtn');
      await page.click('#togglePasswordBtn');
      await audit(page, `${language} settings while editing`);
      await page.click('#settingsCloseBtn');
      await page.locator('#view-settings').waitFor({ state: 'hidden' });

      await page.click('#deviceMenuBtn');
      await page.locator('#deviceList .device-message').waitFor();
      await audit(page, `${language} devices`);
      await page.click('#deviceMenuBtn');

      for (const mode of ['File', 'Folder']) {
        await page.click(`#add${mode}Btn`);
        await page.locator('#browserList .browser-entry').first().waitFor();
        await audit(page, `${language} ${mode.toLowerCase()} picker at the root`);
        await page.locator('#browserList .browser-entry', { hasText: 'Movies' }).getByRole('button').first().click();
        await eventually(async () => assert.notEqual(await page.inputValue('#browserPath'), '/'));
        await audit(page, `${language} ${mode.toLowerCase()} picker in a folder`);
        await page.click('#closeBrowserBtn');
      }
      assert.deepEqual(page.pageErrors, []);
    });
  }

  it('empty list guide and first-visit notice have no serious violations', async () => {
    for (const language of ['zh', 'en']) {
      const page = await suite.open({ notice: true });
      await page.selectOption('#languageSelect', language);
      await page.locator('#firstVisitNoticeDialog').waitFor();
      await audit(page, `${language} first-visit notice`);
      await page.click('#firstVisitNoticeConfirmBtn');
      await page.locator('.empty-guide').waitFor();
      await audit(page, `${language} empty list guide`);
      assert.deepEqual(page.pageErrors, []);
      await page.context().close();
    }
  });

  it('the log list is reached with Tab, named after its panel, and scrolls from the keyboard', async () => {
    // Enough entries to overflow the panel: each browse logs a line.
    for (let i = 0; i < 40; i += 1) await suite.server.api('/v1/fs/browse?path=Movies');
    for (const [language, name] of [['zh', '运行日志'], ['en', 'Runtime logs']]) {
      const page = await suite.open();
      await page.selectOption('#languageSelect', language);
      const list = page.getByRole('list', { name, exact: true });
      await eventually(async () => assert.ok(await list.evaluate((node) => node.scrollHeight > node.clientHeight + 100)));
      await list.evaluate((node) => (node.scrollTop = 0));
      await page.focus('#clearLogsBtn');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'runtimeLogList');
      await page.keyboard.press('End');
      await eventually(async () => assert.ok(await list.evaluate((node) => node.scrollTop > 0), 'End scrolls the log list'));
      assert.deepEqual(page.pageErrors, []);
      await page.context().close();
    }
  });
});

// Device rows need headsets: the real link SDK and two reference headset
// clients, each holding a session open while the popover is audited.
describe('accessibility of the device list with headsets connected', () => {
  const suite = consoleSuite({ before, after, beforeEach, afterEach }, { bridge: bridgeLibrary });
  const headsets = [];
  afterEach(() => {
    for (const child of headsets.splice(0)) child.kill('SIGTERM');
  });

  // The id of a video in the list the server publishes to headsets, once the
  // scan has listed one.
  async function publishedVideoId() {
    return eventually(async () => {
      const { stdout } = await promisify(execFile)(headsetClient, ['--timeout', '10', 'list', '--json']);
      const nodes = JSON.parse(stdout).folders.flatMap((folder) => folder.nodes);
      const video = nodes.find((node) => !node.is_dir);
      assert.ok(video, `no video listed yet: ${stdout}`);
      return video.id;
    }, 30000);
  }

  function holdSession(guid, name, fileId) {
    const child = spawn(headsetClient, ['--guid', guid, '--name', name, 'hold', String(fileId), '--seconds', '120'], {
      stdio: 'ignore',
    });
    headsets.push(child);
  }

  it('enabled and disabled headsets in both languages', async () => {
    const server = suite.server;
    await server.api('/v1/resources/file-folder', { method: 'POST', body: { path: `${server.browseRoot}/Movies`, label: null } });
    const fileId = await publishedVideoId();
    holdSession('quest-a', 'Quest A', fileId);
    holdSession('quest-b', '', fileId);
    await eventually(async () => assert.equal((await server.api('/v1/devices')).devices.length, 2), 30000);
    await server.api('/v1/devices/quest-b', { method: 'PUT', body: { enabled: false } });

    const page = await suite.open();
    for (const language of ['zh', 'en']) {
      await page.selectOption('#languageSelect', language);
      await page.click('#deviceMenuBtn');
      await eventually(async () => assert.equal(await page.locator('#deviceList .device-row').count(), 2));
      assert.equal(await page.locator('#deviceList .device-toggle[aria-pressed="false"]').count(), 1);
      await audit(page, `${language} devices with headsets`);
      await page.click('#deviceMenuBtn');
      await page.locator('#devicePopover').waitFor({ state: 'hidden' });
    }
    assert.deepEqual(page.pageErrors, []);
  });
});
