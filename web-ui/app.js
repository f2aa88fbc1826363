// The Morvane NAS web console: one plain script, no framework, no build step.
//
// It talks only to the server's JSON API under /v1/ (same origin) and builds
// every piece of server data into the page with createElement/textContent,
// never as HTML. Element ids used here are the contract with index.html.
(function () {
  'use strict';

  // ---------------------------------------------------------------------------
  // Constants

  const LANGUAGE_KEY = window.MorvaneShared.LANGUAGE_KEY;
  const NOTICE_KEY = 'morvane-nas-first-visit-remote-notice-v1';
  const NOTICE_DISMISSED = 'dismissed';

  const POLL_INTERVAL_MS = 2000;
  // While a shared folder is being scanned its progress line is asked for
  // this often; otherwise at the normal poll.
  const SCAN_POLL_MS = 1000;
  const LOG_POLL_LIMIT = 200;
  const LOG_EXPORT_LIMIT = 5000;
  const LOGS_KEPT = 500;
  // A log list scrolled to within this distance of its end keeps following new entries.
  const LOG_FOLLOW_PX = 40;
  const TOAST_MS = 2600;
  const DEFAULT_SELF_NAME = 'Morvane NAS';
  const SHARED_ROOT = '/shared';
  // The message the server answers when remote access is refused for the password.
  const REMOTE_PASSWORD_REFUSED = 'password is not allowed for remote link';
  const IMAGES = '/assets/images/';
  const LOGIN_PAGE = '/login';

  // Help pages are served by this program (no internet needed on a NAS).
  const HELP_PAGES = {
    remote: { zh: '/help/remote-service.zh.html', en: '/help/remote-service.en.html' },
    ipv6: { zh: '/help/ipv6-router.zh.html', en: '/help/ipv6-router.en.html' },
  };

  // Extensions of video files (lower case), the same list the server uses.
  const VIDEO_EXTENSIONS = new Set([
    'rm', 'ts', '3gp', 'avi', 'asf', 'f4v', 'flv', 'm3u', 'm4v', 'mkv', 'mp4', 'mpg', 'mov',
    'mts', 'ogv', 'vob', 'wmv', 'wtv', 'm2ts', 'm3u8', 'mk3d', 'mpeg', 'rmvb', 'webm', 'divx', 'dvr-ms',
  ]);

  // ---------------------------------------------------------------------------
  // Texts. Chinese is the default and the fallback for a missing key.

  const I18N = {
    zh: {
      pageTitle: 'Morvane NAS',
      backHome: '返回资源列表',
      mainNav: '主导航',
      devices: '设备',
      settings: '设置',
      help: '帮助',
      language: '语言',
      loadingDevices: '正在读取设备...',
      noDevices: '未检测到已连接设备',
      deviceReadFailed: '设备读取失败',
      addMediaTitle: '媒体资源',
      runtimeLogs: '运行日志',
      clearLogs: '清空',
      exportLogs: '导出',
      noLogsToExport: '暂无日志可导出',
      logsExported: '日志已导出',
      waitingLogs: '等待运行日志...',
      sdkStatus: 'Morvane SDK 状态',
      sdkChecking: '正在检测...',
      sdkLoaded: 'Linux SDK 已加载',
      sdkLoadFailed: 'Linux SDK 加载失败',
      sdkWaitingServerId: '等待 Server ID',
      sdkServerIdReady: 'Server ID：{code}',
      ipv6Status: 'IPv6 状态',
      ipv6Enabled: '已开启',
      ipv6Disabled: '未开启',
      whatIsRemoteMorvane: '什么是远程Morvane？',
      firstVisitNoticeTitle: '提示',
      firstVisitNoticeBody: 'Morvane 2.0.1及后续版本，可开启远程服务。上班、旅行的你，或你的异地好友，可以随时通过 Server ID 及密码，远程观看你家里 NAS、电脑上的视频。',
      firstVisitNoticeDontShow: '下次不再提示',
      firstVisitNoticeUnderstood: '我已了解',
      addFile: '添加文件',
      addFolder: '添加文件夹',
      closeSettings: '关闭设置',
      version: '版本',
      latestVersion: '您已是最新版本。',
      deviceId: '设备名:',
      deviceIdPlaceholder: '请输入设备名',
      edit: '编辑',
      password: '密\u3000码:',
      passwordPlaceholder: '请输入密码',
      showPassword: '显示密码',
      hidePassword: '隐藏密码',
      saveSettings: '保存',
      resetSettings: '放弃修改',
      passwordRuleHint: '*开启远程Morvane时，请输入8-32位密码，须包含大写字母、小写字母、数字和符号的任意3种',
      enableRemote: '开启远程 Morvane 服务',
      serverId: '远程连接的 Server ID:',
      ipv6Warning: '请确认开启了路由器的 IPv6',
      howToEnableIpv6: '如何开启路由器的 IPv6',
      helpBrowseRoot: '文件选择器中的 / 是网页显示的根目录，对应容器内的 /shared。',
      helpStorageMapping: '手动创建容器时，请在“存储空间”中设置以下目录映射：',
      helpMountExample: 'NAS 视频目录  -> /shared（只读）\nMorvane 数据目录 -> /data（读写）',
      helpVolume: '如果目录为空，请检查 NAS 视频目录是否已映射到容器的 /shared；手动创建容器时只需配置上述存储空间映射。',
      browserCurrentPath: '当前位置',
      browserRootHint: '根目录 / 即',
      browserRootMappedHint: '，对应创建容器时映射的视频目录。',
      browserRootLocalHint: '（当前为本地开发路径；NAS 容器中正常应显示 /shared）',
      selectNasFile: '选择 NAS 文件',
      selectNasFolder: '选择 NAS 文件夹',
      close: '关闭',
      goUp: '上一级',
      chooseCurrentFolder: '选择当前文件夹',
      passwordInvalidTitle: '密码格式不符合要求',
      passwordInvalidBody: '请输入 8-32 位密码，并包含大写字母、小写字母、数字和符号中的至少三种。',
      understood: '知道了',
      requestFailed: '请求失败: {status}',
      localMock: '本地模拟',
      deviceIdRequired: '设备名不能为空',
      settingsSaved: '设置已保存',
      deviceEnabledState: '已开启',
      deviceDisabledState: '已关闭',
      deviceDisconnected: '，当前未连接',
      deviceEnabledToast: '设备已开启',
      deviceDisabledToast: '设备已关闭',
      noResources: '还没有添加资源，点击上方按钮选择 NAS 文件或文件夹。',
      emptyGuidePage1: '在家时，请将您的PC/NAS和头显连接到同一路由器。外出时，请提前在PC/NAS上开启Morvane并开启远程服务。',
      emptyGuidePage2: '点击“添加”，将视频文件/文件夹添加到Morvane。',
      emptyGuidePage1Label: '引导第 1 页',
      emptyGuidePage2Label: '引导第 2 页',
      refreshResource: '刷新',
      deleteResource: '删除记录',
      fileAdded: '文件已添加',
      folderAdded: '文件夹已添加',
      refreshRequested: '刷新请求已发送',
      resourceDeleted: '记录已删除，NAS 文件未受影响',
      emptyDirectory: '这个目录下没有可显示的内容。',
      browseRootEmpty: 'NAS 目录为空，请检查创建容器时是否已将视频目录映射到 /shared。',
      browseFailed: '读取 NAS 目录失败',
      folder: '文件夹',
      file: '文件',
      open: '打开',
      choose: '选择',
      scanWaiting: '等待扫描…',
      scanProgress: '正在扫描… 已找到 {count} 个视频',
      scanVideos: '{count} 个视频',
      scanCutShort: '扫描超时，只列出了 {count} 个视频，部分视频可能未列出',
      logout: '退出登录',
    },
    en: {
      pageTitle: 'Morvane NAS',
      backHome: 'Back to resources',
      mainNav: 'Main navigation',
      devices: 'Devices',
      settings: 'Settings',
      help: 'Help',
      language: 'Language',
      loadingDevices: 'Reading devices...',
      noDevices: 'No connected devices',
      deviceReadFailed: 'Failed to read devices',
      addMediaTitle: 'Media resources',
      runtimeLogs: 'Runtime logs',
      clearLogs: 'Clear',
      exportLogs: 'Export',
      noLogsToExport: 'No logs to export',
      logsExported: 'Logs exported',
      waitingLogs: 'Waiting for runtime logs...',
      sdkStatus: 'Morvane SDK status',
      sdkChecking: 'Checking...',
      sdkLoaded: 'Linux SDK loaded',
      sdkLoadFailed: 'Linux SDK failed to load',
      sdkWaitingServerId: 'Waiting for Server ID',
      sdkServerIdReady: 'Server ID: {code}',
      ipv6Status: 'IPv6 status',
      ipv6Enabled: 'Enabled',
      ipv6Disabled: 'Disabled',
      whatIsRemoteMorvane: 'What is Remote Morvane?',
      firstVisitNoticeTitle: 'Notice',
      firstVisitNoticeBody: 'Morvane 2.0.1 and later support remote access. While you are at work or traveling, you and trusted friends can use the Server ID and password to remotely watch videos stored on your home NAS or computer.',
      firstVisitNoticeDontShow: "Don't show this again",
      firstVisitNoticeUnderstood: 'Got it',
      addFile: 'Add file',
      addFolder: 'Add folder',
      closeSettings: 'Close settings',
      version: 'Version',
      latestVersion: "You're up to date.",
      deviceId: 'Device name:',
      deviceIdPlaceholder: 'Enter a device name',
      edit: 'Edit',
      password: 'Password:',
      passwordPlaceholder: 'Enter a password',
      showPassword: 'Show password',
      hidePassword: 'Hide password',
      saveSettings: 'Save',
      resetSettings: 'Discard changes',
      passwordRuleHint: '* When enabling Remote Morvane, enter an 8-32 character password using any three of uppercase letters, lowercase letters, numbers, and symbols.',
      enableRemote: 'Enable remote Morvane service',
      serverId: 'Remote Server ID:',
      ipv6Warning: 'Make sure IPv6 is enabled on your router',
      howToEnableIpv6: 'How to enable IPv6 on your router',
      helpBrowseRoot: '/ in the file picker is the displayed root and maps to /shared inside the container.',
      helpStorageMapping: 'When creating the container manually, configure these storage mappings:',
      helpMountExample: 'NAS video folder  -> /shared (read-only)\nMorvane data folder -> /data (read-write)',
      helpVolume: 'If the directory is empty, make sure the NAS video folder is mapped to /shared. Manual container setup only needs the storage mappings above.',
      browserCurrentPath: 'Current location',
      browserRootHint: 'The root / is',
      browserRootMappedHint: ', the NAS video folder mapped when creating the container.',
      browserRootLocalHint: ' (local development path; a NAS container should normally show /shared)',
      selectNasFile: 'Select a NAS file',
      selectNasFolder: 'Select a NAS folder',
      close: 'Close',
      goUp: 'Up',
      chooseCurrentFolder: 'Choose this folder',
      passwordInvalidTitle: 'Password does not meet the requirements',
      passwordInvalidBody: 'Enter 8-32 characters using at least three of: uppercase letters, lowercase letters, numbers, and symbols.',
      understood: 'OK',
      requestFailed: 'Request failed: {status}',
      localMock: 'Local mock',
      deviceIdRequired: 'Device name is required',
      settingsSaved: 'Settings saved',
      deviceEnabledState: 'enabled',
      deviceDisabledState: 'disabled',
      deviceDisconnected: ', currently disconnected',
      deviceEnabledToast: 'Device enabled',
      deviceDisabledToast: 'Device disabled',
      noResources: 'No resources yet. Use the buttons above to select a NAS file or folder.',
      emptyGuidePage1: 'At home, connect your PC/NAS and headset to the same router. Away from home, enable Morvane on your PC/NAS and turn on remote service beforehand.',
      emptyGuidePage2: 'Click Add to add your video files and folders to Morvane.',
      emptyGuidePage1Label: 'Guide page 1',
      emptyGuidePage2Label: 'Guide page 2',
      refreshResource: 'Refresh',
      deleteResource: 'Remove record',
      fileAdded: 'File added',
      folderAdded: 'Folder added',
      refreshRequested: 'Refresh requested',
      resourceDeleted: 'Record removed; the NAS file was not deleted',
      emptyDirectory: 'There is nothing to display in this folder.',
      browseRootEmpty: 'The NAS directory is empty. Make sure the video folder is mapped to /shared when creating the container.',
      browseFailed: 'Failed to read the NAS directory',
      folder: 'Folder',
      file: 'File',
      open: 'Open',
      choose: 'Choose',
      scanWaiting: 'Waiting to be scanned…',
      scanProgress: 'Scanning… {count} videos so far',
      scanVideos: '{count} videos',
      scanVideosOne: '1 video',
      scanCutShort: 'The scan ran out of time: only {count} videos are listed, some may be missing',
      logout: 'Log out',
    },
  };

  // ---------------------------------------------------------------------------
  // State

  const state = {
    resources: [],
    resourcesLoaded: false,
    // Scan status by resource id, from GET /v1/scan.
    scan: new Map(),
    devices: [],
    devicesLoaded: false,
    runtimeLogs: [],
    logCursor: 0,
    logExportAfter: 0,
    settings: null,
    remotePasswordHintForced: false,
    language: 'zh',
    browser: { root: '', current: '', parent: null, mode: 'file', entries: [] },
  };

  // Page-only state that the server never sees.
  const ui = {
    view: 'resources',
    guidePage: 1,
    // What the device list shows: the loaded list, or a message key.
    deviceMessage: 'loadingDevices',
    browserError: null,   // message of the last failed browse, shown in the picker
    remoteSaving: false,  // a remote switch save is in flight
    logsRendered: false,
    toastTimer: 0,
    scanTimer: 0,  // the faster scan poll, while a scan runs
  };

  const { hasOwn, translate, storageGet, storageSet } = window.MorvaneShared;
  const $ = (id) => document.getElementById(id);

  // ---------------------------------------------------------------------------
  // Small helpers

  function t(key, params) {
    return translate(I18N, state.language, key, params);
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function image(name, alt, size) {
    const img = document.createElement('img');
    img.src = IMAGES + name;
    img.alt = alt;
    if (size) {
      img.width = size;
      img.height = size;
    }
    return img;
  }

  function messageOf(error) {
    return error && error.message ? error.message : String(error);
  }

  function dialogOpen(id) {
    return $(id).open === true;
  }

  function openDialog(id) {
    const dialog = $(id);
    if (!dialog.open) dialog.showModal();
  }

  function closeDialog(id) {
    const dialog = $(id);
    if (dialog.open) dialog.close();
  }

  // Runs a user action; any failure ends in an error toast with its message.
  function action(run) {
    return (event) => {
      Promise.resolve()
        .then(() => run(event))
        .catch((error) => showToast(messageOf(error), true));
    };
  }

  // ---------------------------------------------------------------------------
  // Requests

  async function request(path, options) {
    const init = {
      method: (options && options.method) || 'GET',
      headers: { 'content-type': 'application/json' },
    };
    if (options && options.body !== undefined) init.body = JSON.stringify(options.body);
    const response = await fetch(path, init);
    if (response.status === 401) {
      // The owner login is on and this browser's session has ended: to the
      // login page, which says so.
      window.location.assign(LOGIN_PAGE + '?expired=1');
      throw new Error(t('requestFailed', { status: response.status }));
    }
    let data;
    try {
      data = await response.json();
    } catch (error) {
      data = { ok: false, message: response.statusText };
    }
    if (data === null || typeof data !== 'object') data = { ok: false };
    if (!response.ok || data.ok === false) {
      const message = typeof data.message === 'string' && data.message !== '' ? data.message : t('requestFailed', { status: response.status });
      throw new Error(message);
    }
    return data;
  }

  // ---------------------------------------------------------------------------
  // Toast

  function showToast(message, isError) {
    const toast = $('toast');
    toast.textContent = message;
    toast.classList.toggle('error', Boolean(isError));
    toast.classList.remove('visible');
    // Restart the entrance transition for a toast that replaces a visible one.
    void toast.offsetWidth;
    toast.classList.add('visible');
    window.clearTimeout(ui.toastTimer);
    ui.toastTimer = window.setTimeout(() => toast.classList.remove('visible'), TOAST_MS);
  }

  // ---------------------------------------------------------------------------
  // Language

  function storedLanguage() {
    return storageGet(LANGUAGE_KEY) || 'zh';
  }

  function setLanguage(code, persist) {
    const language = hasOwn(I18N, code) ? code : 'zh';
    state.language = language;
    document.documentElement.lang = language === 'en' ? 'en' : 'zh-CN';
    document.title = t('pageTitle');
    $('languageSelect').value = language;
    $('remoteInfoBtn').href = HELP_PAGES.remote[language];
    $('helpRemoteLink').href = HELP_PAGES.remote[language];
    $('ipv6HelpLink').href = HELP_PAGES.ipv6[language];
    $('helpIpv6Link').href = HELP_PAGES.ipv6[language];

    for (const node of document.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
    for (const node of document.querySelectorAll('[data-i18n-placeholder]')) node.placeholder = t(node.dataset.i18nPlaceholder);
    for (const node of document.querySelectorAll('[data-i18n-aria-label]')) {
      const label = t(node.dataset.i18nAriaLabel);
      node.setAttribute('aria-label', label);
      if (node.matches('button')) node.title = label;
    }
    updateEyeButton();

    if (state.resourcesLoaded) renderResources();
    if (state.devicesLoaded && ui.deviceMessage === null) renderDevices();
    renderLogs();
    if (state.settings) updateStatusCard();
    if (dialogOpen('browserDialog')) renderBrowser();

    if (persist) storageSet(LANGUAGE_KEY, language);
  }

  // ---------------------------------------------------------------------------
  // Views

  function showView(view) {
    ui.view = view;
    $('view-resources').hidden = view === 'help';
    $('view-settings').hidden = view !== 'settings';
    $('view-help').hidden = view !== 'help';
    document.body.classList.toggle('settings-open', view === 'settings');
    for (const item of document.querySelectorAll('.main-nav [data-view]')) {
      const active = view !== 'resources' && item.dataset.view === view;
      item.classList.toggle('active', active);
      if (active) item.setAttribute('aria-current', 'page');
      else item.removeAttribute('aria-current');
    }
    if (view !== 'resources') closeDevicePopover();
  }

  const openSettings = action(async () => {
    showView('settings');
    await loadSettings();
  });

  const closeSettings = action(async () => {
    showView('resources');
    await loadSettings();
  });

  // ---------------------------------------------------------------------------
  // Runtime logs

  async function loadLogs() {
    const data = await request(`/v1/logs?after=${state.logCursor}&limit=${LOG_POLL_LIMIT}`);
    const entries = Array.isArray(data.entries) ? data.entries : [];
    if (entries.length > 0) {
      state.runtimeLogs = state.runtimeLogs.concat(entries).slice(-LOGS_KEPT);
      state.logCursor = entries[entries.length - 1].id;
    }
    if (entries.length > 0 || !ui.logsRendered) renderLogs();
  }

  function logTime(timestampMs) {
    return new Date(timestampMs).toLocaleTimeString(state.language === 'en' ? 'en-US' : 'zh-CN', {
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
      hourCycle: 'h23',
    });
  }

  function renderLogs() {
    const list = $('runtimeLogList');
    const follow = list.scrollHeight - list.scrollTop - list.clientHeight <= LOG_FOLLOW_PX;
    const items = [];
    for (const entry of state.runtimeLogs) {
      const level = String(entry.level || '');
      const item = element('li', 'log-entry');
      const levelClass = level.toLowerCase();
      if (/^[a-z]+$/.test(levelClass)) item.classList.add(levelClass);
      item.append(
        element('span', 'log-time', logTime(entry.timestamp_ms)),
        element('span', 'log-level', level.toUpperCase()),
        element('span', 'log-target', entry.target || 'morvane'),
        element('span', 'log-message', String(entry.message ?? '')),
      );
      items.push(item);
    }
    if (items.length === 0) items.push(element('li', 'log-empty', t('waitingLogs')));
    list.replaceChildren(...items);
    ui.logsRendered = true;
    if (follow) list.scrollTop = list.scrollHeight;
  }

  function clearLogs() {
    state.runtimeLogs = [];
    state.logExportAfter = state.logCursor;
    renderLogs();
  }

  function exportLine(entry) {
    const level = String(entry.level || '').toUpperCase().padEnd(5, ' ');
    return `${new Date(entry.timestamp_ms).toISOString()} ${level} ${entry.target || 'morvane'}: ${entry.message ?? ''}`;
  }

  // 2026-01-02T03:04:05.678Z -> 20260102T030405Z
  function exportStamp(date) {
    return date.toISOString().replace(/\.\d+Z$/, 'Z').replace(/[-:]/g, '');
  }

  async function exportLogs() {
    const data = await request(`/v1/logs?after=${state.logExportAfter}&limit=${LOG_EXPORT_LIMIT}`);
    const entries = Array.isArray(data.entries) ? data.entries : [];
    if (entries.length === 0) {
      showToast(t('noLogsToExport'));
      return;
    }
    const text = '\uFEFF' + entries.map(exportLine).join('\r\n') + '\r\n';
    const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
    const link = element('a');
    link.href = url;
    link.download = `morvane-nas-${exportStamp(new Date())}.log`;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    // The download has its own reference once started; release ours afterwards.
    window.setTimeout(() => URL.revokeObjectURL(url), 60000);
    showToast(t('logsExported'));
  }

  // ---------------------------------------------------------------------------
  // White space and the password rule, exactly as the server judges them

  // The characters with the Unicode White_Space property, the server's rule
  // for trimming names and passwords and for the password's classes. Not
  // JavaScript's \s or trim(), which also take U+FEFF and leave out U+0085.
  const WHITE_SPACE = /[\t\n\v\f\r \u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]/u;
  const LEADING_WHITE_SPACE = new RegExp(`^${WHITE_SPACE.source}+`, 'u');
  const TRAILING_WHITE_SPACE = new RegExp(`${WHITE_SPACE.source}+$`, 'u');

  function trimWhiteSpace(value) {
    return String(value).replace(LEADING_WHITE_SPACE, '').replace(TRAILING_WHITE_SPACE, '');
  }

  // The password as the server checks it: trimmed first.
  function passwordAllowed(password) {
    const chars = Array.from(trimWhiteSpace(password));
    if (chars.length < 8 || chars.length > 32) return false;
    let upper = 0;
    let lower = 0;
    let digit = 0;
    let other = 0;
    for (const c of chars) {
      if (c >= 'A' && c <= 'Z') upper = 1;
      else if (c >= 'a' && c <= 'z') lower = 1;
      else if (c >= '0' && c <= '9') digit = 1;
      else if (!WHITE_SPACE.test(c)) other = 1;
    }
    return upper + lower + digit + other >= 3;
  }

  // ---------------------------------------------------------------------------
  // Settings and the status card

  const FIELDS = {
    selfName: { input: 'selfName', edit: 'selfNameEditBtn', confirm: 'selfNameConfirmBtn', cancel: 'selfNameCancelBtn' },
    password: { input: 'password', edit: 'passwordEditBtn', confirm: 'passwordConfirmBtn', cancel: 'passwordCancelBtn' },
  };

  function storedSelfName() {
    return (state.settings && state.settings.self_name) || DEFAULT_SELF_NAME;
  }

  function storedPassword() {
    return (state.settings && state.settings.password) || '';
  }

  function remoteOn() {
    return Boolean(state.settings && state.settings.remote_enabled);
  }

  function serverCode() {
    const settings = state.settings;
    if (!settings || !settings.remote_enabled || !settings.link) return '';
    const code = String(settings.link.remote_code || '').trim();
    return code === '0000' ? '' : code;
  }

  function setStatus(node, key, style, params) {
    // Once the script has set a state, the language switch must not put the
    // markup's initial "checking" text back.
    node.removeAttribute('data-i18n');
    node.textContent = t(key, params);
    node.classList.remove('status-checking', 'status-ready', 'status-waiting', 'status-error');
    node.classList.add(`status-${style}`);
  }

  function updateStatusCard() {
    const settings = state.settings;
    if (!settings) return;
    const link = settings.link;
    const code = serverCode();
    $('remoteCode').value = code || '----';

    const sdk = $('linkBackendStatus');
    if (!link || link.backend === 'mock' || link.active === false) setStatus(sdk, 'sdkLoadFailed', 'error');
    else if (!settings.remote_enabled) setStatus(sdk, 'sdkLoaded', 'ready');
    else if (code) setStatus(sdk, 'sdkServerIdReady', 'ready', { code });
    else setStatus(sdk, 'sdkWaitingServerId', 'waiting');
    sdk.title = link && typeof link.message === 'string' ? link.message : '';

    if (settings.ipv6_supported) setStatus($('ipv6BackendStatus'), 'ipv6Enabled', 'ready');
    else setStatus($('ipv6BackendStatus'), 'ipv6Disabled', 'waiting');

    updateRemoteParts();
  }

  function updateRemoteParts() {
    const on = remoteOn();
    $('passwordRuleHint').hidden = !((on || state.remotePasswordHintForced) && !passwordAllowed($('password').value));
    $('remoteCodeRow').hidden = !on;
    $('ipv6Card').hidden = !(on && state.settings && !state.settings.ipv6_supported);
  }

  function settingsOpen() {
    return ui.view === 'settings';
  }

  function isEditing(field) {
    return !$(FIELDS[field].input).readOnly;
  }

  function setEditing(field, editing) {
    const parts = FIELDS[field];
    $(parts.input).readOnly = !editing;
    $(parts.edit).hidden = editing;
    $(parts.confirm).hidden = !editing;
    $(parts.cancel).hidden = !editing;
    $(parts.input).closest('.field-row').classList.toggle('editing', editing);
  }

  function startEdit(field) {
    for (const other of Object.keys(FIELDS)) {
      if (other !== field && isEditing(other)) cancelEdit(other);
    }
    setEditing(field, true);
    const input = $(FIELDS[field].input);
    input.focus();
    input.select();
  }

  function cancelEdit(field) {
    $(FIELDS[field].input).value = field === 'selfName' ? storedSelfName() : storedPassword();
    setEditing(field, false);
    updateRemoteParts();
  }

  function setPasswordMasked(masked) {
    $('password').type = masked ? 'password' : 'text';
    updateEyeButton();
  }

  function updateEyeButton() {
    const masked = $('password').type === 'password';
    $('passwordEyeIcon').src = IMAGES + (masked ? 'settings-eye-off.png' : 'settings-eye.png');
    const label = t(masked ? 'showPassword' : 'hidePassword');
    $('togglePasswordBtn').setAttribute('aria-label', label);
    $('togglePasswordBtn').title = label;
  }

  function applySettings(settings) {
    state.settings = settings;
    state.remotePasswordHintForced =
      state.remotePasswordHintForced && !settings.remote_enabled && !passwordAllowed(settings.password || '');
    $('selfName').value = storedSelfName();
    $('password').value = storedPassword();
    $('remoteEnabled').checked = Boolean(settings.remote_enabled);
    $('browseRoot').value = settings.browse_root || '';
    setEditing('selfName', false);
    setEditing('password', false);
    setPasswordMasked(true);
    updateStatusCard();
  }

  async function loadSettings() {
    applySettings(await request('/v1/settings'));
  }

  // The 2-second refresh: never overwrites a field being edited.
  async function refreshSettingsStatus() {
    const settings = await request('/v1/settings');
    state.settings = settings;
    if (settingsOpen()) {
      if (!isEditing('selfName')) $('selfName').value = storedSelfName();
      if (!isEditing('password')) $('password').value = storedPassword();
      if (!ui.remoteSaving) $('remoteEnabled').checked = Boolean(settings.remote_enabled);
    }
    updateStatusCard();
  }

  // Saves the settings with `changes` ({selfName, password, remoteEnabled},
  // each optional) over the stored values. Returns true when saved, false when
  // refused for the password rule; other failures are thrown.
  async function persistSettings(changes, options) {
    const showDialog = !(options && options.noPasswordDialog);
    const stored = state.settings || {};
    const pick = (changed, storedValue, fieldValue) =>
      changed !== undefined ? changed : storedValue !== undefined && storedValue !== null ? storedValue : fieldValue;
    const selfName = trimWhiteSpace(pick(changes.selfName, stored.self_name, $('selfName').value));
    const password = trimWhiteSpace(pick(changes.password, stored.password, $('password').value));
    const remoteEnabled = Boolean(pick(changes.remoteEnabled, stored.remote_enabled, $('remoteEnabled').checked));

    if (!selfName) throw new Error(t('deviceIdRequired'));
    if (remoteEnabled && !passwordAllowed(password)) {
      if (showDialog) showPasswordRuleDialog();
      return false;
    }
    let answer;
    try {
      answer = await request('/v1/settings', {
        method: 'PUT',
        body: { self_name: selfName, password, remote_enabled: remoteEnabled, deletable: false },
      });
    } catch (error) {
      if (remoteEnabled && messageOf(error) === REMOTE_PASSWORD_REFUSED) {
        if (showDialog) showPasswordRuleDialog();
        return false;
      }
      throw error;
    }
    applySettings(answer);
    showToast(t('settingsSaved'));
    return true;
  }

  async function confirmEdit(field) {
    const value = $(FIELDS[field].input).value;
    await persistSettings(field === 'selfName' ? { selfName: value } : { password: value });
  }

  async function switchRemote() {
    const box = $('remoteEnabled');
    const on = box.checked;
    const password = $('password').value;
    if (on && !passwordAllowed(password)) {
      box.checked = false;
      state.remotePasswordHintForced = true;
      updateRemoteParts();
      return;
    }
    state.remotePasswordHintForced = false;
    ui.remoteSaving = true;
    box.disabled = true;
    try {
      const saved = await persistSettings(on ? { remoteEnabled: true, password } : { remoteEnabled: false }, {
        noPasswordDialog: true,
      });
      if (!saved) {
        box.checked = !on;
        if (on) state.remotePasswordHintForced = true;
        updateRemoteParts();
      }
    } catch (error) {
      box.checked = !on;
      updateRemoteParts();
      throw error;
    } finally {
      ui.remoteSaving = false;
      box.disabled = false;
    }
  }

  function showPasswordRuleDialog() {
    openDialog('passwordRuleDialog');
    $('passwordRuleConfirmBtn').focus();
  }

  function confirmPasswordRule() {
    closeDialog('passwordRuleDialog');
    if (isEditing('password')) $('password').focus();
    else startEdit('password');
  }

  // ---------------------------------------------------------------------------
  // Devices

  function devicePopoverOpen() {
    return !$('devicePopover').hidden;
  }

  function closeDevicePopover() {
    $('devicePopover').hidden = true;
    $('deviceMenuBtn').setAttribute('aria-expanded', 'false');
  }

  function toggleDevicePopover() {
    showView('resources');
    if (devicePopoverOpen()) {
      closeDevicePopover();
      return;
    }
    $('devicePopover').hidden = false;
    $('deviceMenuBtn').setAttribute('aria-expanded', 'true');
    loadDevices();
  }

  function renderDeviceMessage(key, withMarker) {
    ui.deviceMessage = key;
    const item = element('li', 'device-message');
    if (withMarker) item.append(image('device-warning.png', '', 16));
    const text = element('span', '', t(key));
    text.dataset.i18n = key;
    item.append(text);
    $('deviceList').replaceChildren(item);
  }

  async function loadDevices() {
    renderDeviceMessage('loadingDevices', false);
    try {
      const data = await request('/v1/devices');
      state.devices = Array.isArray(data.devices) ? data.devices : [];
      state.devicesLoaded = true;
      renderDevices();
    } catch (error) {
      renderDeviceMessage('deviceReadFailed', true);
      showToast(messageOf(error), true);
    }
  }

  function renderDevices() {
    if (state.devices.length === 0) {
      renderDeviceMessage('noDevices', true);
      return;
    }
    ui.deviceMessage = null;
    const rows = state.devices.map((device) => {
      const name = device.name || device.guid;
      const row = element('li', 'device-row');
      if (!device.connected) row.classList.add('disconnected');
      const label = element('span', 'device-name', name);
      label.title = device.guid;
      const toggle = element('button', 'device-toggle');
      toggle.type = 'button';
      toggle.setAttribute('aria-pressed', String(Boolean(device.enabled)));
      toggle.setAttribute(
        'aria-label',
        `${name} ${t(device.enabled ? 'deviceEnabledState' : 'deviceDisabledState')}${device.connected ? '' : t('deviceDisconnected')}`,
      );
      toggle.append(image(device.enabled ? 'toggle-on.png' : 'toggle-off.png', device.enabled ? 'ON' : 'OFF'));
      toggle.addEventListener('click', action(() => setDeviceEnabled(device, toggle)));
      row.append(label, toggle);
      return row;
    });
    $('deviceList').replaceChildren(...rows);
  }

  async function setDeviceEnabled(device, button) {
    // Stays disabled after a failure until the list is rendered again.
    button.disabled = true;
    const enabled = !device.enabled;
    const data = await request(`/v1/devices/${encodeURIComponent(device.guid)}`, { method: 'PUT', body: { enabled } });
    state.devices = Array.isArray(data.devices) ? data.devices : [];
    state.devicesLoaded = true;
    renderDevices();
    showToast(t(enabled ? 'deviceEnabledToast' : 'deviceDisabledToast'));
  }

  // ---------------------------------------------------------------------------
  // Resources

  function fileName(target) {
    const trimmed = String(target || '').replace(/[\\/]+$/, '');
    const parts = trimmed.split(/[\\/]/);
    return parts[parts.length - 1];
  }

  function hasVideoExtension(name) {
    const dot = name.lastIndexOf('.');
    if (dot <= 0) return false; // no dot, or a name that starts with its only dot
    const extension = name.slice(dot + 1).replace(/[A-Z]/g, (c) => c.toLowerCase());
    return VIDEO_EXTENSIONS.has(extension);
  }

  function isFolder(resource) {
    if (resource.kind !== 'file_folder') return false;
    if (resource.is_directory === true) return true;
    if (resource.is_directory === false) return false;
    return !hasVideoExtension(fileName(resource.target));
  }

  async function loadResources() {
    const data = await request('/v1/resources');
    state.resources = Array.isArray(data.resources) ? data.resources : [];
    state.resourcesLoaded = true;
    renderResources();
    loadScan().catch((error) => console.error('scan status refresh failed:', error));
  }

  function iconButton(className, labelKey, run) {
    const button = element('button', `icon-button ${className}`);
    button.type = 'button';
    button.setAttribute('aria-label', t(labelKey));
    button.title = t(labelKey);
    button.addEventListener(
      'click',
      action(async () => {
        button.disabled = true;
        try {
          await run();
        } finally {
          button.disabled = false;
        }
      }),
    );
    return button;
  }

  function renderResources() {
    const list = $('resourceList');
    if (state.resources.length === 0) {
      list.replaceChildren(emptyGuide());
      return;
    }
    const rows = element('ul', 'resource-rows');
    for (const resource of state.resources) {
      const folder = isFolder(resource);
      const row = element('li', 'resource-row');
      row.dataset.id = String(resource.id);

      const icon = element('span', 'resource-icon');
      if (resource.kind === 'url') {
        icon.classList.add('url');
        icon.textContent = 'W';
      } else {
        icon.append(image(folder ? 'resource-folder.png' : 'resource-video.png', '', 40));
      }

      const text = element('div', 'resource-text');
      text.append(element('strong', 'resource-label', resource.label), element('span', 'resource-target', resource.target));
      if (folder) text.append(element('span', 'resource-scan'));

      const actions = element('div', 'resource-actions');
      if (folder) {
        actions.append(
          iconButton('refresh', 'refreshResource', async () => {
            await request(`/v1/resources/${encodeURIComponent(resource.id)}/refresh`, { method: 'POST' });
            showToast(t('refreshRequested'));
            await loadScan();
          }),
        );
      }
      actions.append(
        iconButton('delete', 'deleteResource', async () => {
          await request(`/v1/resources/${encodeURIComponent(resource.id)}`, { method: 'DELETE' });
          await loadResources();
          showToast(t('resourceDeleted'));
        }),
      );

      row.append(icon, text, actions);
      rows.append(row);
    }
    list.replaceChildren(rows);
    renderScanLines();
  }

  // ---------------------------------------------------------------------------
  // Scan progress of shared folders

  function scanText(entry) {
    if (!entry) return '';
    const count = entry.videos;
    switch (entry.state) {
      case 'waiting':
        return t('scanWaiting');
      case 'scanning':
        return t('scanProgress', { count });
      case 'built':
      case 'cached':
        return count === 1 && hasOwn(I18N[state.language] || {}, 'scanVideosOne')
          ? t('scanVideosOne')
          : t('scanVideos', { count });
      case 'cut_short':
        return t('scanCutShort', { count });
      default:
        return ''; // unknown: the server cannot tell, so nothing is shown
    }
  }

  // Updates the line under each folder in place, so a poll does not rebuild
  // the list (and take the focus from its buttons).
  function renderScanLines() {
    for (const line of document.querySelectorAll('#resourceList .resource-row .resource-scan')) {
      const id = Number(line.closest('.resource-row').dataset.id);
      const entry = state.scan.get(id);
      const text = scanText(entry);
      line.textContent = text;
      line.hidden = text === '';
      line.dataset.state = entry ? entry.state : 'unknown';
      line.classList.toggle('warning', Boolean(entry) && entry.state === 'cut_short');
    }
  }

  function scanRunning() {
    for (const entry of state.scan.values()) {
      if (entry.state === 'scanning' || entry.state === 'waiting') return true;
    }
    return false;
  }

  async function loadScan() {
    const data = await request('/v1/scan');
    const entries = Array.isArray(data.resources) ? data.resources : [];
    state.scan = new Map(entries.map((entry) => [entry.id, entry]));
    renderScanLines();
    scheduleScanPoll();
  }

  // While any scan runs, asks again soon; once none does, the normal poll
  // takes over.
  function scheduleScanPoll() {
    if (ui.scanTimer || !scanRunning()) return;
    ui.scanTimer = window.setTimeout(() => {
      ui.scanTimer = 0;
      loadScan().catch((error) => console.error('scan status refresh failed:', error));
    }, SCAN_POLL_MS);
  }

  function emptyGuide() {
    const page = ui.guidePage;
    const guide = element('div', 'empty-guide');
    guide.setAttribute('aria-label', t('noResources'));
    const picture = image(`empty-guide-page-${page}.png`, '');
    picture.className = 'empty-guide-picture';
    picture.width = 320;
    picture.height = 200;
    const text = element('p', 'empty-guide-text', t(page === 1 ? 'emptyGuidePage1' : 'emptyGuidePage2'));
    const pager = element('div', 'empty-guide-pager');
    for (const number of [1, 2]) {
      const button = element('button', 'guide-page', String(number));
      button.type = 'button';
      button.setAttribute('aria-label', t(number === 1 ? 'emptyGuidePage1Label' : 'emptyGuidePage2Label'));
      button.setAttribute('aria-pressed', String(number === page));
      button.addEventListener('click', () => {
        ui.guidePage = number;
        renderResources();
      });
      pager.append(button);
    }
    guide.append(picture, text, pager);
    return guide;
  }

  // ---------------------------------------------------------------------------
  // File picker

  function relativeToRoot(path, root) {
    if (path === root) return '/';
    const base = root.replace(/\/+$/, '');
    if (base !== '' && path.startsWith(`${base}/`)) return path.slice(base.length);
    return path;
  }

  async function openPicker(mode) {
    state.browser = { root: '', current: '', parent: null, mode, entries: [] };
    ui.browserError = null;
    const title = $('browserDialogTitle');
    title.dataset.i18n = mode === 'folder' ? 'selectNasFolder' : 'selectNasFile';
    title.textContent = t(title.dataset.i18n);
    $('chooseCurrentBtn').hidden = mode !== 'folder';
    renderBrowser();
    openDialog('browserDialog');
    await browse(null);
  }

  async function browse(path) {
    let data;
    try {
      data = await request(path ? `/v1/fs/browse?path=${encodeURIComponent(path)}` : '/v1/fs/browse');
    } catch (error) {
      ui.browserError = messageOf(error);
      renderBrowser();
      throw error;
    }
    ui.browserError = null;
    state.browser.root = String(data.root || '');
    state.browser.current = String(data.current || '');
    state.browser.parent = data.parent === undefined ? null : data.parent;
    state.browser.entries = Array.isArray(data.entries) ? data.entries : [];
    renderBrowser();
  }

  function renderBrowser() {
    const browser = state.browser;
    const root = browser.root;
    $('browserPath').value = browser.current ? relativeToRoot(browser.current, root) : '/';
    $('browserRootPath').textContent = root || SHARED_ROOT;
    const description = $('browserRootDescription');
    description.dataset.i18n = !root || root.replace(/\/+$/, '') === SHARED_ROOT ? 'browserRootMappedHint' : 'browserRootLocalHint';
    description.textContent = t(description.dataset.i18n);
    $('browserUpBtn').disabled = browser.parent === null;
    $('chooseCurrentBtn').disabled = !browser.current;

    const list = $('browserList');
    if (ui.browserError !== null) {
      list.replaceChildren(element('li', 'browser-message error', `${t('browseFailed')}: ${ui.browserError}`));
      return;
    }
    if (!browser.current) {
      list.replaceChildren();
      return;
    }
    if (browser.entries.length === 0) {
      const atRoot = browser.current === root;
      list.replaceChildren(element('li', 'browser-message', t(atRoot ? 'browseRootEmpty' : 'emptyDirectory')));
      return;
    }
    const rows = browser.entries.map((entry) => {
      const row = element('li', entry.is_dir ? 'browser-entry dir' : 'browser-entry file');
      const text = element('div', 'browser-entry-text');
      text.append(
        element('span', 'browser-entry-name', `${t(entry.is_dir ? 'folder' : 'file')} · ${entry.name}`),
        element('span', 'browser-entry-path', relativeToRoot(String(entry.path), root)),
      );
      const actions = element('div', 'browser-entry-actions');
      if (entry.is_dir) actions.append(textButton('open', 'ghost', () => browse(entry.path)));
      if (entry.is_dir === (browser.mode === 'folder')) actions.append(textButton('choose', 'primary', () => choosePath(entry.path)));
      row.append(text, actions);
      return row;
    });
    list.replaceChildren(...rows);
  }

  function textButton(key, style, run) {
    const button = element('button', `button small ${style}`, t(key));
    button.type = 'button';
    button.addEventListener('click', action(run));
    return button;
  }

  async function choosePath(path) {
    const mode = state.browser.mode;
    await request('/v1/resources/file-folder', { method: 'POST', body: { path, label: null } });
    closeDialog('browserDialog');
    await loadResources();
    showToast(t(mode === 'folder' ? 'folderAdded' : 'fileAdded'));
  }

  // ---------------------------------------------------------------------------
  // First-visit notice

  function showFirstVisitNotice() {
    if (storageGet(NOTICE_KEY) === NOTICE_DISMISSED) return;
    $('firstVisitNoticeDontShow').checked = false;
    openDialog('firstVisitNoticeDialog');
  }

  function confirmFirstVisitNotice() {
    if ($('firstVisitNoticeDontShow').checked) storageSet(NOTICE_KEY, NOTICE_DISMISSED);
    closeDialog('firstVisitNoticeDialog');
  }

  // ---------------------------------------------------------------------------
  // Events

  function bindEvents() {
    $('brandBtn').addEventListener('click', () => showView('resources'));
    $('deviceMenuBtn').addEventListener('click', toggleDevicePopover);
    for (const item of document.querySelectorAll('.main-nav [data-view]')) {
      if (item.id === 'deviceMenuBtn') continue;
      item.addEventListener('click', () => {
        if (item.dataset.view === 'settings') openSettings();
        else showView(item.dataset.view);
      });
    }
    document.addEventListener('click', (event) => {
      if (devicePopoverOpen() && !$('deviceMenu').contains(event.target)) closeDevicePopover();
    });
    document.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || document.querySelector('dialog[open]')) return;
      if (devicePopoverOpen()) closeDevicePopover();
      else if (settingsOpen()) closeSettings();
    });
    $('languageSelect').addEventListener('change', (event) => setLanguage(event.target.value, true));

    $('addFileBtn').addEventListener('click', action(() => openPicker('file')));
    $('addFolderBtn').addEventListener('click', action(() => openPicker('folder')));
    $('exportLogsBtn').addEventListener('click', action(exportLogs));
    $('clearLogsBtn').addEventListener('click', clearLogs);

    $('settingsCloseBtn').addEventListener('click', closeSettings);
    $('view-settings').addEventListener('click', (event) => {
      // A click on the backdrop around the panel closes the overlay.
      if (event.target === event.currentTarget || event.target.classList.contains('settings-frame')) closeSettings();
    });
    $('settingsForm').addEventListener('submit', (event) => event.preventDefault());
    for (const field of Object.keys(FIELDS)) {
      const parts = FIELDS[field];
      $(parts.edit).addEventListener('click', () => startEdit(field));
      $(parts.cancel).addEventListener('click', () => cancelEdit(field));
      const confirm = action(() => confirmEdit(field));
      $(parts.confirm).addEventListener('click', confirm);
      $(parts.input).addEventListener('keydown', (event) => {
        if (!isEditing(field)) return;
        if (event.key === 'Enter') {
          event.preventDefault();
          confirm();
        } else if (event.key === 'Escape') {
          // Ends the edit only, not the settings overlay.
          event.preventDefault();
          event.stopPropagation();
          cancelEdit(field);
        }
      });
    }
    $('password').addEventListener('input', updateRemoteParts);
    $('togglePasswordBtn').addEventListener('click', () => setPasswordMasked($('password').type !== 'password'));
    $('remoteEnabled').addEventListener('change', action(switchRemote));
    $('passwordRuleConfirmBtn').addEventListener('click', confirmPasswordRule);

    $('closeBrowserBtn').addEventListener('click', () => closeDialog('browserDialog'));
    $('browserUpBtn').addEventListener(
      'click',
      action(() => (state.browser.parent === null ? undefined : browse(state.browser.parent))),
    );
    $('chooseCurrentBtn').addEventListener('click', action(() => choosePath(state.browser.current)));

    $('firstVisitNoticeConfirmBtn').addEventListener('click', confirmFirstVisitNotice);
    $('logoutBtn').addEventListener('click', action(logout));
  }

  // ---------------------------------------------------------------------------
  // Start-up

  // Images the style sheet shows only on hover or for an active item: loaded
  // up front so the first hover does not flicker.
  const HOVER_IMAGES = [
    'devices-active.png', 'settings-active.png', 'help-active.png', 'tip.png',
    'resource-refresh-hover.png', 'delete-active.png', 'settings-confirm-hover.png',
    'settings-cancel-hover.png', 'ipv6-active.png', 'chevron-active.png', 'checkbox-on.png',
  ];

  function preloadHoverImages() {
    for (const name of HOVER_IMAGES) new Image().src = IMAGES + name;
  }

  let pollBusy = false;

  async function poll() {
    // A slow answer must not let two polls interleave (the log cursor would
    // fetch the same entries twice).
    if (pollBusy) return;
    pollBusy = true;
    await Promise.all([
      refreshSettingsStatus().catch((error) => console.error('settings refresh failed:', error)),
      loadLogs().catch((error) => console.error('log refresh failed:', error)),
      ui.scanTimer ? Promise.resolve() : loadScan().catch((error) => console.error('scan status refresh failed:', error)),
    ]);
    pollBusy = false;
  }

  // ---------------------------------------------------------------------------
  // Owner login (on only when the server has a console password)

  async function showLogoutWhenLoginIsOn() {
    const data = await request('/v1/login');
    $('logoutBtn').hidden = data.login_required !== true;
  }

  async function logout() {
    await request('/v1/logout', { method: 'POST' });
    window.location.assign(LOGIN_PAGE);
  }

  async function start() {
    setLanguage(storedLanguage(), false);
    bindEvents();
    preloadHoverImages();
    showLogoutWhenLoginIsOn().catch((error) => console.error('login status failed:', error));
    const results = await Promise.allSettled([loadSettings(), loadResources(), loadLogs()]);
    const failed = results.find((result) => result.status === 'rejected');
    if (failed) {
      showToast(messageOf(failed.reason), true);
      return;
    }
    showFirstVisitNotice();
    window.setInterval(poll, POLL_INTERVAL_MS);
  }

  start();
})();
