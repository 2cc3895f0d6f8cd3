// The page's texts: every `viz_` text of the host's string table in the
// current language, as the host sends it in its init and locale messages.
// A key the table lacks shows as the key itself; a placeholder without a
// value stays as written.

// A text that follows the language: a function of no arguments that looks it
// up again each time it is shown. Plain strings (the host's messages, names)
// stay as they are.
export function shown(text) {
  if (typeof text === 'function') return String(text() ?? '');
  return String(text ?? '');
}

export function fill(text, values) {
  if (!values) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
}

export function createI18n() {
  let lang = 'zh';
  let strings = {};
  const listeners = [];
  return {
    // Takes a locale message {lang, strings}; anything else is ignored.
    setLocale(msg) {
      if (!msg || typeof msg !== 'object') return false;
      if (typeof msg.lang === 'string') lang = msg.lang;
      if (msg.strings && typeof msg.strings === 'object') strings = { ...msg.strings };
      for (const fn of listeners) fn(lang);
      return true;
    },
    lang: () => lang,
    has: (key) => typeof strings[key] === 'string',
    t(key, values) {
      const text = typeof strings[key] === 'string' ? strings[key] : key;
      return fill(text, values);
    },
    // The same text, looked up when it is shown (see shown()).
    later(key, values) {
      return () => fill(typeof strings[key] === 'string' ? strings[key] : key, values);
    },
    onChange(fn) { listeners.push(fn); },
  };
}
