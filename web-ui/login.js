// The login page of the console, shown while the owner login is on
// (NAS_CONSOLE_PASSWORD) and the browser has no live session. It posts the
// password to /v1/login; the answer sets the session cookie (HttpOnly, so
// this script never sees it) and the page goes on to the console.
// The language is the console's choice (the same local-storage key).
(function () {
  'use strict';

  const { LANGUAGE_KEY, hasOwn, translate, storageGet, storageSet } = window.MorvaneShared;

  const I18N = {
    zh: {
      pageTitle: '登录 · Morvane NAS',
      language: '语言',
      loginTitle: '登录 Morvane NAS',
      loginIntro: '此控制台已设置密码，请输入密码后继续。',
      loginPassword: '密码',
      loginSubmit: '登录',
      loginWrongPassword: '密码错误，请重试。',
      loginPasswordRequired: '请输入密码。',
      loginLimited: '失败次数过多，请在 {seconds} 秒后重试。',
      loginFailed: '登录失败：{message}',
      sessionExpired: '登录已过期，请重新登录。',
    },
    en: {
      pageTitle: 'Log in · Morvane NAS',
      language: 'Language',
      loginTitle: 'Log in to Morvane NAS',
      loginIntro: 'This console is protected by a password. Enter it to continue.',
      loginPassword: 'Password',
      loginSubmit: 'Log in',
      loginWrongPassword: 'Wrong password. Please try again.',
      loginPasswordRequired: 'Enter the password.',
      loginLimited: 'Too many failed attempts. Try again in {seconds} s.',
      loginFailed: 'Login failed: {message}',
      sessionExpired: 'Your session has expired. Please log in again.',
    },
  };

  const $ = (id) => document.getElementById(id);

  const state = {
    language: 'zh',
    // The message shown under the field, kept as key and parameters so a
    // language change rewrites it.
    error: null,
    busy: false,
  };

  function t(key, params) {
    return translate(I18N, state.language, key, params);
  }

  function renderError() {
    const node = $('loginError');
    node.hidden = state.error === null;
    node.textContent = state.error === null ? '' : t(state.error.key, state.error.params);
    $('loginPassword').setAttribute('aria-invalid', state.error === null ? 'false' : 'true');
  }

  function showError(key, params) {
    state.error = { key, params };
    renderError();
  }

  function setLanguage(code, persist) {
    state.language = hasOwn(I18N, code) ? code : 'zh';
    document.documentElement.lang = state.language === 'en' ? 'en' : 'zh-CN';
    document.title = t('pageTitle');
    $('languageSelect').value = state.language;
    for (const node of document.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
    for (const node of document.querySelectorAll('[data-i18n-aria-label]')) {
      node.setAttribute('aria-label', t(node.dataset.i18nAriaLabel));
    }
    const notice = $('loginNotice');
    if (!notice.hidden) notice.textContent = t('sessionExpired');
    renderError();
    if (persist) storageSet(LANGUAGE_KEY, state.language);
  }

  async function submit(event) {
    event.preventDefault();
    if (state.busy) return;
    const password = $('loginPassword').value;
    if (password === '') {
      showError('loginPasswordRequired');
      $('loginPassword').focus();
      return;
    }
    state.busy = true;
    $('loginSubmit').disabled = true;
    try {
      const response = await fetch('/v1/login', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ password }),
      });
      let data = null;
      try {
        data = await response.json();
      } catch (error) {
        data = null;
      }
      if (response.ok && data && data.ok === true) {
        window.location.replace('/');
        return;
      }
      if (response.status === 401) {
        showError('loginWrongPassword');
      } else if (response.status === 429) {
        const seconds = Number.parseInt(response.headers.get('retry-after') || '', 10);
        showError('loginLimited', { seconds: Number.isFinite(seconds) ? seconds : 60 });
      } else {
        const message = data && typeof data.message === 'string' && data.message !== '' ? data.message : `HTTP ${response.status}`;
        showError('loginFailed', { message });
      }
    } catch (error) {
      showError('loginFailed', { message: error && error.message ? error.message : String(error) });
    } finally {
      state.busy = false;
      $('loginSubmit').disabled = false;
    }
    $('loginPassword').select();
    $('loginPassword').focus();
  }

  function start() {
    // The console sends the owner here with ?expired=1 when its session ended.
    $('loginNotice').hidden = new URLSearchParams(window.location.search).get('expired') !== '1';
    setLanguage(storageGet(LANGUAGE_KEY) || 'zh', false);
    $('languageSelect').addEventListener('change', (event) => setLanguage(event.target.value, true));
    $('loginForm').addEventListener('submit', submit);
  }

  start();
})();
