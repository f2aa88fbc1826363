// The settings overlay: editing the name and the password, the refresh that
// must not overwrite a field being edited, the password rule and the remote
// switch, and the status card.
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, eventually, text } from '../lib/harness.mjs';

const MOCK_MESSAGE = '真实 morvane bridge 未加载，当前使用本地 mock 后端';

async function openSettings(page) {
  await page.click('.nav-settings');
  await page.locator('#view-settings').waitFor();
  // Filled from the server.
  await eventually(async () => assert.notEqual(await page.inputValue('#selfName'), ''));
}

async function toastSays(page, message, error = false) {
  await eventually(async () => {
    assert.equal(await text(page.locator('#toast')), message);
    assert.equal(await page.locator('#toast').evaluate((node) => node.classList.contains('error')), error);
  });
}

// Counts the PUT /v1/settings requests the page sends.
function countSaves(page) {
  const saves = { count: 0 };
  page.on('request', (request) => {
    if (request.method() === 'PUT' && new URL(request.url()).pathname === '/v1/settings') saves.count += 1;
  });
  return saves;
}

describe('settings', () => {
  const suite = consoleSuite({ before, after, beforeEach, afterEach });

  it('edits the device name; cancel restores it, an empty name is refused', async () => {
    const page = await suite.open();
    const saves = countSaves(page);
    await openSettings(page);
    assert.ok(await page.evaluate(() => document.body.classList.contains('settings-open')));
    assert.ok(await page.locator('.nav-settings').evaluate((node) => node.classList.contains('active')));

    const name = page.locator('#selfName');
    assert.equal(await name.inputValue(), 'Morvane NAS');
    assert.ok(!(await name.isEditable()));
    await page.click('#selfNameEditBtn');
    assert.ok(await name.isEditable());
    assert.ok(await name.evaluate((node) => node === document.activeElement));
    assert.ok(await page.locator('#selfNameEditBtn').isHidden());
    await name.fill('Living room');
    await page.click('#selfNameCancelBtn');
    assert.equal(await name.inputValue(), 'Morvane NAS');
    assert.ok(!(await name.isEditable()));
    assert.ok(await page.locator('#selfNameConfirmBtn').isHidden());
    assert.equal(saves.count, 0);

    // Starting to edit the password ends the name edit.
    await page.click('#selfNameEditBtn');
    await name.fill('Half typed');
    await page.click('#passwordEditBtn');
    assert.equal(await name.inputValue(), 'Morvane NAS');
    assert.ok(!(await name.isEditable()));
    assert.ok(await page.locator('#password').isEditable());
    await page.click('#passwordCancelBtn');

    await page.click('#selfNameEditBtn');
    await name.fill('   ');
    await page.click('#selfNameConfirmBtn');
    await toastSays(page, '设备名不能为空', true);
    assert.equal(saves.count, 0);

    await name.fill('  Living room NAS ');
    await name.press('Enter');
    await toastSays(page, '设置已保存');
    await eventually(async () => assert.equal(await name.inputValue(), 'Living room NAS'));
    assert.ok(!(await name.isEditable()));
    const stored = await suite.server.api('/v1/settings');
    assert.equal(stored.self_name, 'Living room NAS');
    assert.equal(stored.deletable, false);
  });

  it('keeps the text being edited while the 2-second refresh runs', async () => {
    const page = await suite.open();
    await openSettings(page);
    await page.click('#passwordEditBtn');
    await page.fill('#password', 'typing in progress');

    // Another client changes the settings; the next refresh shows the new
    // name (read-only) but must leave the password being edited alone.
    await suite.server.api('/v1/settings', {
      method: 'PUT',
      body: { self_name: 'Changed elsewhere', password: 'server side', remote_enabled: false },
    });
    await eventually(async () => assert.equal(await page.inputValue('#selfName'), 'Changed elsewhere'));
    assert.equal(await page.inputValue('#password'), 'typing in progress');
    assert.ok(await page.locator('#password').isEditable());

    // Cancel goes back to what the server holds now.
    await page.click('#passwordCancelBtn');
    assert.equal(await page.inputValue('#password'), 'server side');
  });

  it('refuses remote access for a weak password: hint, dialog, switch stays off', async () => {
    await suite.server.api('/v1/settings', { method: 'PUT', body: { self_name: 'NAS', password: 'abc', remote_enabled: false } });
    const page = await suite.open();
    const saves = countSaves(page);
    await openSettings(page);
    const remote = page.locator('#remoteEnabled');
    const hint = page.locator('#passwordRuleHint');
    assert.ok(await hint.isHidden());

    // Switching on with "abc" sends nothing and shows the rule.
    await page.click('.remote-switch');
    await hint.waitFor();
    assert.equal(
      await text(hint),
      '*开启远程Morvane时，请输入8-32位密码，须包含大写字母、小写字母、数字和符号的任意3种',
    );
    assert.equal(await remote.isChecked(), false);
    assert.equal(saves.count, 0);
    assert.equal((await suite.server.api('/v1/settings')).remote_enabled, false);

    // A password that meets the rule hides the hint while typing.
    await page.click('#passwordEditBtn');
    await page.fill('#password', 'Abcdef12');
    await hint.waitFor({ state: 'hidden' });
    await page.click('#passwordConfirmBtn');
    await toastSays(page, '设置已保存');

    // Now the switch goes on; the remote parts of the form appear.
    await page.click('.remote-switch');
    await eventually(async () => assert.equal((await suite.server.api('/v1/settings')).remote_enabled, true));
    await eventually(async () => assert.equal(await remote.isChecked(), true));
    await page.locator('#remoteCodeRow').waitFor();
    assert.equal(await page.inputValue('#remoteCode'), '----');
    await page.locator('#ipv6Card').waitFor();
    assert.equal(await page.getAttribute('#ipv6HelpLink', 'href'), '/help/ipv6-router.zh.html');
    assert.equal(await page.getAttribute('#ipv6HelpLink', 'target'), '_blank');
    // The in-process backend: the SDK is reported as not loaded, with the reason as tooltip.
    const sdk = page.locator('#linkBackendStatus');
    assert.equal(await text(sdk), 'Linux SDK 加载失败');
    assert.equal(await sdk.getAttribute('title'), MOCK_MESSAGE);
    assert.ok(await sdk.evaluate((node) => node.classList.contains('status-error')));
    assert.equal(await text(page.locator('#ipv6BackendStatus')), '未开启');

    // With remote on, saving a weak password opens the rule dialog instead.
    const savesBefore = saves.count;
    await page.click('#passwordEditBtn');
    await page.fill('#password', 'abc');
    await hint.waitFor();
    await page.click('#passwordConfirmBtn');
    const dialog = page.locator('#passwordRuleDialog');
    await dialog.waitFor();
    assert.equal(await text(dialog.locator('h2')), '密码格式不符合要求');
    assert.equal(saves.count, savesBefore);
    await page.click('#passwordRuleConfirmBtn');
    await dialog.waitFor({ state: 'hidden' });
    assert.ok(await page.locator('#password').isEditable());
    assert.ok(await page.locator('#password').evaluate((node) => node === document.activeElement));
    assert.equal((await suite.server.api('/v1/settings')).password, 'Abcdef12');

    // Closing the overlay discards the unsaved edit.
    await page.click('#settingsCloseBtn');
    await page.locator('#view-settings').waitFor({ state: 'hidden' });
    assert.ok(!(await page.evaluate(() => document.body.classList.contains('settings-open'))));
    await openSettings(page);
    await eventually(async () => assert.equal(await page.inputValue('#password'), 'Abcdef12'));
    assert.ok(!(await page.locator('#password').isEditable()));

    // Switching off needs no password check.
    await page.click('.remote-switch');
    await eventually(async () => assert.equal((await suite.server.api('/v1/settings')).remote_enabled, false));
    await page.locator('#remoteCodeRow').waitFor({ state: 'hidden' });
    await page.locator('#ipv6Card').waitFor({ state: 'hidden' });
    assert.deepEqual(page.pageErrors, []);
  });

  // The server's white space is Unicode's White_Space: U+0085 is white
  // space, U+FEFF is not (JavaScript's \s says the opposite of both). The
  // console must judge a password as the server will, and trim a name the
  // way the server does.
  it('judges white space in names and passwords by the server rule', async () => {
    const cases = [
      // [password, the server's verdict for remote access]
      ['Abcdefgh\uFEFF', true], // U+FEFF counts as a symbol
      ['abcd\u0085efg1', false], // U+0085 is white space: lower case and digits only
    ];
    for (const [password, allowed] of cases) {
      // The server's own verdict, to be sure the case says what it claims.
      const verdict = await suite.server.api('/v1/settings', {
        method: 'PUT',
        body: { self_name: 'NAS', password, remote_enabled: true },
      });
      assert.equal(verdict.ok === true, allowed, `server verdict for ${JSON.stringify(password)}`);
      await suite.server.api('/v1/settings', { method: 'PUT', body: { self_name: 'NAS', password, remote_enabled: false } });

      const page = await suite.open();
      const saves = countSaves(page);
      await openSettings(page);
      await page.click('.remote-switch');
      if (allowed) {
        await eventually(async () => assert.equal((await suite.server.api('/v1/settings')).remote_enabled, true));
      } else {
        // Refused in the page, as the server would: nothing is sent.
        await page.locator('#passwordRuleHint').waitFor();
        assert.equal(saves.count, 0, `no save for ${JSON.stringify(password)}`);
      }
      await page.close();
    }

    // A name keeps the U+FEFF the server keeps, and loses the U+0085 it trims.
    await suite.server.api('/v1/settings', { method: 'PUT', body: { self_name: 'NAS', password: '', remote_enabled: false } });
    const page = await suite.open();
    await openSettings(page);
    await page.click('#selfNameEditBtn');
    await page.fill('#selfName', '\u0085\uFEFFDen\u0085');
    await page.click('#selfNameConfirmBtn');
    await toastSays(page, '设置已保存');
    assert.equal((await suite.server.api('/v1/settings')).self_name, '\uFEFFDen');
    assert.deepEqual(page.pageErrors, []);
  });

  it('shows and masks the password with the eye button', async () => {
    await suite.server.api('/v1/settings', { method: 'PUT', body: { self_name: 'NAS', password: 'Secret-42', remote_enabled: false } });
    const page = await suite.open();
    await openSettings(page);
    const eye = page.locator('#togglePasswordBtn');
    const state = () =>
      page.evaluate(() => [
        document.getElementById('password').type,
        document.getElementById('passwordEyeIcon').getAttribute('src'),
        document.getElementById('togglePasswordBtn').getAttribute('aria-label'),
      ]);
    await eventually(async () => assert.equal(await page.inputValue('#password'), 'Secret-42'));
    assert.deepEqual(await state(), ['password', '/assets/images/settings-eye-off.png', '显示密码']);
    await eye.click();
    assert.deepEqual(await state(), ['text', '/assets/images/settings-eye.png', '隐藏密码']);
    await page.selectOption('#languageSelect', 'en');
    assert.deepEqual(await state(), ['text', '/assets/images/settings-eye.png', 'Hide password']);
    await eye.click();
    assert.deepEqual(await state(), ['password', '/assets/images/settings-eye-off.png', 'Show password']);
  });
});
