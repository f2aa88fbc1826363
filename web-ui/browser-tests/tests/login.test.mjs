// The optional owner login seen from a browser: with NAS_CONSOLE_PASSWORD set
// the console sends a browser without a session to the login page, a wrong
// password is refused (and, repeated, locked out for a while), the right one
// opens the console with a logout button, logout and an ended session lead
// back to the login page, and the login page passes the accessibility audit
// in both languages.
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { eventually, launchBrowser, startServer, text } from '../lib/harness.mjs';

const PASSWORD = 'Owner#Pass 1';

const TEXTS = {
  zh: {
    title: '登录 Morvane NAS',
    wrong: '密码错误，请重试。',
    limited: /^失败次数过多，请在 \d+ 秒后重试。$/,
    expired: '登录已过期，请重新登录。',
    logout: '退出登录',
  },
  en: {
    title: 'Log in to Morvane NAS',
    wrong: 'Wrong password. Please try again.',
    limited: /^Too many failed attempts\. Try again in \d+ s\.$/,
    expired: 'Your session has expired. Please log in again.',
    logout: 'Log out',
  },
};

// Serious and critical violations fail, except colour contrast, which the
// console's named palette decides (as in the console's own audit).
async function auditLoginPage(page, what) {
  const axeScript = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
  await page.addScriptTag({ path: axeScript });
  const results = await page.evaluate(() =>
    window.axe.run(document, { rules: { 'label-content-name-mismatch': { enabled: true } } }),
  );
  const blocking = results.violations.filter(
    (violation) => ['serious', 'critical'].includes(violation.impact) && violation.id !== 'color-contrast',
  );
  const summary = blocking.map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target.join(' ')).join(', ')}`);
  assert.deepEqual(summary, [], `${what}: serious or critical accessibility violations`);
  assert.ok(results.passes.length > 0, `${what}: axe checked nothing`);
}

describe('owner login', () => {
  let browser;
  let server;
  const contexts = [];
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    for (const context of contexts.splice(0)) await context.close();
    await server?.stop();
    server = null;
  });

  async function start(env = {}) {
    server = await startServer({ env: { NAS_CONSOLE_PASSWORD: PASSWORD, ...env } });
  }

  // A fresh browser context (own cookies and local storage) on the console's
  // address; the first-visit notice is kept out of the way.
  async function openConsole(language = 'zh') {
    const context = await browser.newContext({ viewport: { width: 1540, height: 960 } });
    contexts.push(context);
    await context.addInitScript((code) => {
      try {
        window.localStorage.setItem('morvane-nas-first-visit-remote-notice-v1', 'dismissed');
        window.localStorage.setItem('morvane-language', code);
      } catch (error) {
        // about:blank has no storage
      }
    }, language);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    page.pageErrors = errors;
    await page.goto(server.url + '/');
    return page;
  }

  async function submitPassword(page, password) {
    await page.fill('#loginPassword', password);
    await page.click('#loginSubmit');
  }

  async function logIn(page) {
    await submitPassword(page, PASSWORD);
    await page.waitForURL(server.url + '/');
    await page.locator('#resourceList > *').first().waitFor();
  }

  async function sessionCookie(page) {
    const cookies = await page.context().cookies();
    return cookies.find((cookie) => cookie.name === 'morvane_session');
  }

  // A server with login on, and an English console logged in to it.
  async function loggedInConsole(env = {}) {
    await start(env);
    const page = await openConsole('en');
    await logIn(page);
    return { page, cookie: await sessionCookie(page) };
  }

  // A request with the session cookie of `cookie`, from outside the browser.
  function withSession(path, cookie, init = {}) {
    return fetch(server.url + path, { ...init, headers: { cookie: `morvane_session=${cookie.value}` } });
  }

  for (const language of ['zh', 'en']) {
    it(`${language}: login page, wrong password, lock-out and the accessibility audit`, async () => {
      await start();
      const page = await openConsole(language);
      assert.equal(new URL(page.url()).pathname, '/login');
      assert.equal(await text(page.locator('h1')), TEXTS[language].title);
      assert.equal(await page.getAttribute('html', 'lang'), language === 'en' ? 'en' : 'zh-CN');
      assert.ok(await page.locator('#loginNotice').isHidden(), 'no expiry notice on a first visit');
      await auditLoginPage(page, `${language} login page`);

      await submitPassword(page, 'owner#pass 1');
      await eventually(async () => assert.equal(await text(page.locator('#loginError')), TEXTS[language].wrong));
      assert.equal(await page.getAttribute('#loginPassword', 'aria-invalid'), 'true');
      assert.equal(await sessionCookie(page), undefined);
      assert.equal(new URL(page.url()).pathname, '/login');
      await auditLoginPage(page, `${language} login page with an error`);

      // The other language rewrites the message in place.
      const other = language === 'en' ? 'zh' : 'en';
      await page.selectOption('#languageSelect', other);
      assert.equal(await text(page.locator('#loginError')), TEXTS[other].wrong);
      await page.selectOption('#languageSelect', language);

      for (let attempt = 2; attempt <= 5; attempt += 1) {
        await submitPassword(page, `wrong ${attempt}`);
        await eventually(async () => assert.equal(await page.isEnabled('#loginSubmit'), true));
      }
      await submitPassword(page, PASSWORD);
      await eventually(async () => assert.match(await text(page.locator('#loginError')), TEXTS[language].limited));
      assert.equal(new URL(page.url()).pathname, '/login');
      assert.equal(await sessionCookie(page), undefined);
      assert.deepEqual(page.pageErrors, []);
    });
  }

  it('the right password opens the console; logout ends the session', async () => {
    const { page, cookie } = await loggedInConsole();
    assert.ok(cookie, 'no session cookie');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
    assert.equal(cookie.path, '/');
    assert.equal(await page.evaluate(() => document.cookie), '', 'the script can read the session cookie');

    // The console loads as without login.
    await page.locator('#linkBackendStatus:not(.status-checking)').waitFor();
    const logout = page.getByRole('button', { name: TEXTS.en.logout, exact: true });
    await logout.waitFor();
    await page.selectOption('#languageSelect', 'zh');
    assert.equal(await text(page.locator('#logoutBtn')), TEXTS.zh.logout);

    await page.click('#logoutBtn');
    await page.waitForURL(server.url + '/login');
    assert.equal(await sessionCookie(page), undefined, 'logout left the cookie');
    assert.ok(await page.locator('#loginNotice').isHidden());
    // The old session id no longer opens anything.
    assert.equal((await withSession('/v1/settings', cookie)).status, 401);
    await page.goto(server.url + '/');
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.deepEqual(page.pageErrors, []);
  });

  it('a session that ends while the console is open leads back to the login page', async () => {
    const { page, cookie } = await loggedInConsole();
    // The session ends behind the console's back (another browser tab logs
    // it out); the console's next poll finds out.
    assert.equal((await withSession('/v1/logout', cookie, { method: 'POST' })).status, 200);
    await page.waitForURL(`${server.url}/login?expired=1`);
    assert.equal(await text(page.locator('#loginNotice')), TEXTS.en.expired);
    await page.selectOption('#languageSelect', 'zh');
    assert.equal(await text(page.locator('#loginNotice')), TEXTS.zh.expired);
    await logIn(page);
    assert.deepEqual(page.pageErrors, []);
  });

  it('an idle session expires', async () => {
    const idleMs = 3000; // NAS_CONSOLE_SESSION_MINUTES=0.05
    const { page } = await loggedInConsole({ NAS_CONSOLE_SESSION_MINUTES: '0.05' });
    // Away from the console, nothing keeps the session alive. Every request
    // with the cookie would count as use, so the check waits out twice the
    // idle time once instead of polling.
    await page.goto('about:blank');
    await new Promise((done) => setTimeout(done, 2 * idleMs));
    await page.goto(server.url + '/');
    assert.equal(new URL(page.url()).pathname, '/login');
    await logIn(page);
  });
});

// Without NAS_CONSOLE_PASSWORD the console opens as it always did.
describe('no owner login', () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
    server = await startServer();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('opens the console without a login and shows no logout button', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(server.url + '/');
    await page.locator('#resourceList > *').first().waitFor();
    await eventually(async () => assert.ok(await page.locator('#linkBackendStatus:not(.status-checking)').count()));
    assert.ok(await page.locator('#logoutBtn').isHidden());
    assert.equal(new URL(page.url()).pathname, '/');
    await context.close();
  });
});
