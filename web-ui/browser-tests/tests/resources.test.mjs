// Sharing files and folders: the empty guide, the file picker in both
// modes, refresh and delete, and how a record is shown.
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import { consoleSuite, eventually, text } from '../lib/harness.mjs';

async function toastSays(page, message, { error = false } = {}) {
  await eventually(async () => {
    assert.equal(await text(page.locator('#toast')), message);
    assert.equal(await page.locator('#toast').evaluate((node) => node.classList.contains('error')), error);
  });
}

function pickerRow(page, name) {
  return page.locator('#browserList li', { has: page.locator('.browser-entry-name', { hasText: name }) });
}

async function rowNames(page) {
  return page.locator('#browserList .browser-entry-name').allTextContents();
}

describe('resources and the file picker', () => {
  const suite = consoleSuite({ before, after, beforeEach, afterEach });

  it('guides through two pages while nothing is shared', async () => {
    const page = await suite.open();
    const guide = page.locator('#resourceList .empty-guide');
    const pages = guide.locator('.guide-page');
    assert.match(await guide.locator('img').getAttribute('src'), /\/assets\/images\/empty-guide-page-1\.png$/);
    assert.equal(
      await text(guide.locator('.empty-guide-text')),
      '在家时，请将您的PC/NAS和头显连接到同一路由器。外出时，请提前在PC/NAS上开启Morvane并开启远程服务。',
    );
    assert.deepEqual(await pages.allTextContents(), ['1', '2']);
    assert.equal(await pages.nth(0).getAttribute('aria-pressed'), 'true');

    await pages.nth(1).click();
    assert.match(await guide.locator('img').getAttribute('src'), /empty-guide-page-2\.png$/);
    assert.equal(await text(guide.locator('.empty-guide-text')), '点击“添加”，将视频文件/文件夹添加到Morvane。');
    assert.equal(await pages.nth(0).getAttribute('aria-pressed'), 'false');
    assert.equal(await pages.nth(1).getAttribute('aria-pressed'), 'true');
    // The picture is really served.
    assert.ok(await guide.locator('img').evaluate((img) => img.complete && img.naturalWidth > 0));
  });

  it('adds a file through the picker after browsing into a folder', async () => {
    const page = await suite.open();
    await page.click('#addFileBtn');
    const dialog = page.locator('#browserDialog');
    await dialog.waitFor();
    assert.equal(await text(page.locator('#browserDialogTitle')), '选择 NAS 文件');
    assert.ok(await page.locator('#chooseCurrentBtn').isHidden());

    // The root, relative to itself; not the container's /shared here.
    await eventually(async () => assert.deepEqual(await rowNames(page), [
      '文件夹 · Concerts', '文件夹 · Empty', '文件夹 · Movies', '文件 · holiday.mp4', '文件 · notes.txt',
    ]));
    assert.equal(await page.inputValue('#browserPath'), '/');
    assert.ok(await page.locator('#browserUpBtn').isDisabled());
    assert.equal(await text(page.locator('#browserRootPath')), suite.server.browseRoot);
    assert.equal(await text(page.locator('#browserRootDescription')), '（当前为本地开发路径；NAS 容器中正常应显示 /shared）');
    // File mode: folders can be opened, not chosen; files can be chosen.
    assert.deepEqual(await pickerRow(page, 'Movies').locator('button').allTextContents(), ['打开']);
    assert.deepEqual(await pickerRow(page, 'holiday.mp4').locator('button').allTextContents(), ['选择']);
    assert.equal(await text(pickerRow(page, 'Movies').locator('.browser-entry-path')), '/Movies');

    await pickerRow(page, 'Movies').getByRole('button', { name: '打开' }).click();
    await eventually(async () => assert.equal(await page.inputValue('#browserPath'), '/Movies'));
    assert.deepEqual(await rowNames(page), ['文件夹 · Series', '文件 · Big Trip (2024).mkv', '文件 · trailer.mp4']);
    assert.ok(await page.locator('#browserUpBtn').isEnabled());

    await pickerRow(page, 'Big Trip (2024).mkv').getByRole('button', { name: '选择' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await toastSays(page, '文件已添加');

    const row = page.locator('#resourceList .resource-row');
    await eventually(async () => assert.equal(await row.count(), 1));
    assert.equal(await text(row.locator('.resource-label')), 'Big Trip (2024).mkv');
    assert.equal(await text(row.locator('.resource-target')), `${suite.server.browseRoot}/Movies/Big Trip (2024).mkv`);
    assert.match(await row.locator('.resource-icon img').getAttribute('src'), /resource-video\.png$/);
    assert.equal(await row.locator('.icon-button.refresh').count(), 0);

    const { resources } = await suite.server.api('/v1/resources');
    assert.deepEqual(
      resources.map((r) => [r.kind, r.target, r.is_directory]),
      [['file_folder', `${suite.server.browseRoot}/Movies/Big Trip (2024).mkv`, false]],
    );
  });

  it('adds folders: the current one, or one from the list', async () => {
    const page = await suite.open();
    await page.click('#addFolderBtn');
    assert.equal(await text(page.locator('#browserDialogTitle')), '选择 NAS 文件夹');
    await page.locator('#chooseCurrentBtn').waitFor();
    await eventually(async () => assert.equal(await rowNames(page).then((n) => n.length), 5));
    // Folder mode: files cannot be chosen.
    assert.equal(await pickerRow(page, 'holiday.mp4').locator('button').count(), 0);
    assert.deepEqual(await pickerRow(page, 'Movies').locator('button').allTextContents(), ['打开', '选择']);

    await pickerRow(page, 'Movies').getByRole('button', { name: '打开' }).click();
    await eventually(async () => assert.equal(await page.inputValue('#browserPath'), '/Movies'));
    await pickerRow(page, 'Series').getByRole('button', { name: '打开' }).click();
    await eventually(async () => assert.equal(await page.inputValue('#browserPath'), '/Movies/Series'));
    await page.click('#browserUpBtn');
    await eventually(async () => assert.equal(await page.inputValue('#browserPath'), '/Movies'));
    await page.click('#chooseCurrentBtn');
    await page.locator('#browserDialog').waitFor({ state: 'hidden' });
    await toastSays(page, '文件夹已添加');

    await page.click('#addFolderBtn');
    await pickerRow(page, 'Empty').getByRole('button', { name: '打开' }).click();
    await eventually(async () => assert.equal(await text(page.locator('#browserList')), '这个目录下没有可显示的内容。'));
    await page.click('#browserUpBtn');
    await pickerRow(page, 'Concerts').getByRole('button', { name: '选择' }).click();
    await page.locator('#browserDialog').waitFor({ state: 'hidden' });

    const rows = page.locator('#resourceList .resource-row');
    await eventually(async () => assert.deepEqual(await rows.locator('.resource-label').allTextContents(), ['Movies', 'Concerts']));
    for (const index of [0, 1]) {
      assert.match(await rows.nth(index).locator('.resource-icon img').getAttribute('src'), /resource-folder\.png$/);
      assert.equal(await rows.nth(index).locator('.icon-button.refresh').count(), 1);
    }
    const { resources } = await suite.server.api('/v1/resources');
    assert.deepEqual(resources.map((r) => r.target), [`${suite.server.browseRoot}/Movies`, `${suite.server.browseRoot}/Concerts`]);
  });

  it('refreshes folders and removes records without touching the files', async () => {
    const { server } = suite;
    const add = (path) => server.api('/v1/resources/file-folder', { method: 'POST', body: { path, label: null } });
    await add(`${server.browseRoot}/Movies`);
    await add(`${server.browseRoot}/holiday.mp4`);
    // Unknown on disk: the name decides between video and folder.
    await add(`${server.browseRoot}/gone/clip.MP4`);
    await add(`${server.browseRoot}/gone/season-2`);
    await server.api('/v1/resources/url', { method: 'POST', body: { url: 'https://media.example/library', label: 'Media server' } });

    const page = await suite.open();
    const rows = page.locator('#resourceList .resource-row');
    await eventually(async () => assert.equal(await rows.count(), 5));
    const shown = [];
    for (let i = 0; i < 5; i += 1) {
      const row = rows.nth(i);
      const img = row.locator('.resource-icon img');
      shown.push([
        await text(row.locator('.resource-label')),
        (await img.count()) ? (await img.getAttribute('src')).replace(/^.*\//, '') : await text(row.locator('.resource-icon')),
        await row.locator('.icon-button.refresh').count(),
        await row.locator('.icon-button.delete').count(),
      ]);
    }
    assert.deepEqual(shown, [
      ['Movies', 'resource-folder.png', 1, 1],
      ['holiday.mp4', 'resource-video.png', 0, 1],
      ['clip.MP4', 'resource-video.png', 0, 1],
      ['season-2', 'resource-folder.png', 1, 1],
      ['Media server', 'W', 0, 1],
    ]);

    await rows.nth(0).locator('.icon-button.refresh').click();
    await toastSays(page, '刷新请求已发送');

    await rows.nth(1).locator('.icon-button.delete').click();
    await toastSays(page, '记录已删除，NAS 文件未受影响');
    await eventually(async () => assert.equal(await rows.count(), 4));
    assert.equal((await suite.server.api('/v1/resources')).resources.length, 4);
    assert.ok(existsSync(`${server.browseRoot}/holiday.mp4`));

    for (let left = 4; left > 0; left -= 1) {
      await rows.first().locator('.icon-button.delete').click();
      await eventually(async () => assert.equal(await rows.count(), left - 1));
    }
    await page.locator('#resourceList .empty-guide').waitFor();
  });

  it('tells why the NAS folder cannot be read', async () => {
    const page = await suite.open();
    rmSync(suite.server.browseRoot, { recursive: true, force: true });
    await page.click('#addFileBtn');
    await eventually(async () => assert.match(await text(page.locator('#browserList')), /^读取 NAS 目录失败: browse root invalid: /));
    await eventually(async () => assert.match(await text(page.locator('#toast')), /^browse root invalid: /));
    assert.ok(await page.locator('#toast').evaluate((node) => node.classList.contains('error')));
    await page.click('#closeBrowserBtn');
    await page.locator('#browserDialog').waitFor({ state: 'hidden' });
    assert.deepEqual(page.pageErrors, []);
  });
});
