// Header and views: the device popover, the settings and help views, the
// language switch and what survives a reload, the first-visit notice, and a
// browser where local storage is blocked.
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, eventually, text } from '../lib/harness.mjs';

const NOTICE_KEY = 'morvane-nas-first-visit-remote-notice-v1';

// Resolves once the page has polled the logs twice: start-up is over, so the
// first-visit notice has been shown or left out for good.
function startUpDone(page) {
  let seen = 0;
  return new Promise((done) => {
    page.on('response', (response) => {
      if (new URL(response.url()).pathname === '/v1/logs' && (seen += 1) === 2) done();
    });
  });
}

async function reload(page) {
  const done = startUpDone(page);
  await page.reload();
  await done;
}

describe('navigation, language and notices', () => {
  const suite = consoleSuite({ before, after, beforeEach, afterEach });

  it('opens the device popover with its empty state and closes it', async () => {
    const page = await suite.open();
    const popover = page.locator('#devicePopover');
    assert.ok(await popover.isHidden());
    await page.click('#deviceMenuBtn');
    await popover.waitFor();
    assert.equal(await page.getAttribute('#deviceMenuBtn', 'aria-expanded'), 'true');
    await eventually(async () => assert.equal(await text(page.locator('#deviceList')), '未检测到已连接设备'));
    assert.match(await page.getAttribute('#deviceList img', 'src'), /device-warning\.png$/);

    // A click anywhere else closes it.
    await page.click('.toolbar-title h1');
    await popover.waitFor({ state: 'hidden' });
    assert.equal(await page.getAttribute('#deviceMenuBtn', 'aria-expanded'), 'false');

    // The Devices item toggles it; switching views closes it.
    await page.click('#deviceMenuBtn');
    await popover.waitFor();
    await page.click('#deviceMenuBtn');
    await popover.waitFor({ state: 'hidden' });
    await page.click('#deviceMenuBtn');
    await popover.waitFor();
    await page.click('.nav-help');
    await popover.waitFor({ state: 'hidden' });

    // Help replaces the resources view; the brand button brings it back.
    await page.locator('#view-help').waitFor();
    assert.ok(await page.locator('#view-resources').isHidden());
    assert.ok(await page.locator('.nav-help').evaluate((node) => node.classList.contains('active')));
    assert.equal(
      await text(page.locator('#view-help pre')),
      'NAS 视频目录  -> /shared（只读）\nMorvane 数据目录 -> /data（读写）',
    );
    await page.click('#brandBtn');
    await page.locator('#view-resources').waitFor();
    assert.ok(await page.locator('#view-help').isHidden());
    assert.equal(await page.locator('.main-nav .active').count(), 0);
  });

  it('switches to English, keeps it across a reload, and links the English help', async () => {
    const page = await suite.open();
    await eventually(async () => assert.equal(await text(page.locator('#linkBackendStatus')), 'Linux SDK 加载失败'));
    await page.selectOption('#languageSelect', 'en');

    const english = async () => {
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
      assert.equal(await page.title(), 'Morvane NAS');
      assert.equal(await page.inputValue('#languageSelect'), 'en');
      assert.equal(await text(page.locator('.nav-devices')), 'Devices');
      assert.equal(await text(page.locator('#remoteInfoBtn')), 'What is Remote Morvane?');
      assert.equal(await page.getAttribute('#remoteInfoBtn', 'href'), '/help/remote-service.en.html');
      assert.equal(await page.getAttribute('#ipv6HelpLink', 'href'), '/help/ipv6-router.en.html');
      assert.equal(await page.getAttribute('#selfName', 'placeholder'), 'Enter a device name');
      assert.equal(await page.getAttribute('#settingsCloseBtn', 'aria-label'), 'Close settings');
      await eventually(async () => {
        assert.equal(await text(page.locator('#linkBackendStatus')), 'Linux SDK failed to load');
        assert.equal(await text(page.locator('#ipv6BackendStatus')), 'Disabled');
        assert.equal(
          await text(page.locator('.empty-guide-text')),
          'At home, connect your PC/NAS and headset to the same router. Away from home, enable Morvane on your PC/NAS and turn on remote service beforehand.',
        );
      });
    };
    await english();
    assert.equal(await page.evaluate(() => localStorage.getItem('morvane-language')), 'en');
    await reload(page);
    await english();

    // The help page is served by the NAS itself and opens in a new tab.
    const [help] = await Promise.all([page.context().waitForEvent('page'), page.click('#remoteInfoBtn')]);
    await help.waitForLoadState();
    assert.equal(new URL(help.url()).pathname, '/help/remote-service.en.html');
    assert.equal(await text(help.locator('h1')), 'What is Remote Morvane?');
    assert.equal(await help.evaluate(() => document.documentElement.lang), 'en');

    // Back to Chinese: stored too.
    await page.selectOption('#languageSelect', 'zh');
    await reload(page);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    assert.equal(await text(page.locator('.nav-devices')), '设备');
    assert.equal(await page.getAttribute('#remoteInfoBtn', 'href'), '/help/remote-service.zh.html');
    assert.deepEqual(page.pageErrors, []);
  });

  it('shows the first-visit notice until "don\'t show again" is ticked', async () => {
    const page = await suite.open({ notice: true });
    const notice = page.locator('#firstVisitNoticeDialog');
    await notice.waitFor();
    assert.equal(await text(notice.locator('h2')), '提示');
    assert.equal(
      await text(notice.locator('p')),
      'Morvane 2.0.1及后续版本，可开启远程服务。上班、旅行的你，或你的异地好友，可以随时通过 Server ID 及密码，远程观看你家里 NAS、电脑上的视频。',
    );
    // Without the tick it comes back.
    await page.click('#firstVisitNoticeConfirmBtn');
    await notice.waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), NOTICE_KEY), null);
    await reload(page);
    await notice.waitFor();

    await page.click('label:has(#firstVisitNoticeDontShow)');
    assert.ok(await page.isChecked('#firstVisitNoticeDontShow'));
    await page.click('#firstVisitNoticeConfirmBtn');
    await notice.waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), NOTICE_KEY), 'dismissed');
    await reload(page);
    assert.ok(await notice.isHidden());
  });

  it('keeps working with local storage blocked: Chinese and the notice on every load', async () => {
    const page = await suite.open({ notice: true, blockStorage: true });
    const notice = page.locator('#firstVisitNoticeDialog');
    await notice.waitFor();
    await page.click('label:has(#firstVisitNoticeDontShow)');
    await page.click('#firstVisitNoticeConfirmBtn');
    await notice.waitFor({ state: 'hidden' });
    await page.selectOption('#languageSelect', 'en');
    assert.equal(await text(page.locator('.nav-devices')), 'Devices');

    await reload(page);
    await notice.waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    assert.equal(await text(page.locator('.nav-devices')), '设备');
    // The rest of the page still works.
    await page.click('#firstVisitNoticeConfirmBtn');
    await page.click('#addFolderBtn');
    await eventually(async () => assert.ok((await page.locator('#browserList .browser-entry').count()) > 0));
    assert.deepEqual(page.pageErrors, []);
  });
});
