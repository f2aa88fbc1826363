// What the console (app.js) and its login page (login.js) share: text
// lookup in their translation tables and the browser's local storage, which
// may be blocked (private modes, policies), in which case both behave as if
// nothing was stored. Loaded before either script.
(function () {
  'use strict';

  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

  // The text of `key` in `tables[language]`, else in the Chinese table, else
  // the key itself, with each {name} replaced from `params`.
  function translate(tables, language, key, params) {
    const table = tables[language] || tables.zh;
    let text = hasOwn(table, key) ? table[key] : hasOwn(tables.zh, key) ? tables.zh[key] : key;
    if (params) {
      text = text.replace(/\{(\w+)\}/g, (whole, name) => (hasOwn(params, name) ? String(params[name]) : whole));
    }
    return text;
  }

  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (error) {
      return null;
    }
  }

  function storageSet(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (error) {
      console.warn('local storage unavailable:', error);
    }
  }

  window.MorvaneShared = Object.freeze({
    LANGUAGE_KEY: 'morvane-language',
    hasOwn,
    translate,
    storageGet,
    storageSet,
  });
})();
