// The page's link to the host: the web-channel objects `bridge` and
// `cloudbridge`. Every signal carries one JSON text, every slot takes one
// JSON text or nothing (`js_log` takes plain text). What arrives and what is
// sent goes to a log; the tests' build keeps it for its hook
// (window.__vizTest, see build.mjs).

const KEEP = 500;

export function createTestLog() {
  const messages = [];
  const sent = [];
  const push = (list, item) => { list.push(item); if (list.length > KEEP) list.shift(); };
  return {
    messages,
    sent,
    record: (item) => push(messages, item),
    recordSent: (item) => push(sent, item),
    // The newest payload that reached the page on that signal, or null.
    last(signal) {
      for (let i = messages.length - 1; i >= 0; i--) if (messages[i].signal === signal) return messages[i].payload;
      return null;
    },
    lastSent(slot) {
      for (let i = sent.length - 1; i >= 0; i--) if (sent[i].slot === slot) return sent[i].payload;
      return null;
    },
    reset() { messages.length = 0; sent.length = 0; },
  };
}

export function parseMessage(text) {
  if (typeof text !== 'string') return text && typeof text === 'object' ? text : null;
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' ? v : null;
  } catch (_) {
    return null;
  }
}

// Connects to the host. `handlers` maps object name -> signal -> function of
// the parsed payload. Calls `done(link)` once the objects are there, or
// `done(null)` when the page runs without a host.
export function connect(handlers, log, done) {
  const qt = window.qt;
  if (typeof window.QWebChannel !== 'function' || !qt || !qt.webChannelTransport) { done(null); return; }
  new window.QWebChannel(qt.webChannelTransport, (channel) => {
    const objects = channel.objects;
    for (const [objName, signals] of Object.entries(handlers)) {
      const obj = objects[objName];
      if (!obj) continue;
      for (const [signal, fn] of Object.entries(signals)) {
        if (!obj[signal] || typeof obj[signal].connect !== 'function') continue;
        obj[signal].connect((text) => {
          const payload = parseMessage(text);
          log.record({ object: objName, signal, payload });
          if (payload) {
            try { fn(payload); } catch (err) { console.error(`${signal}:`, err); }
          }
        });
      }
    }
    const link = {
      objects,
      has: (objName, slot) => Boolean(objects[objName] && typeof objects[objName][slot] === 'function'),
      // Calls a slot; payload undefined calls it without an argument, a
      // string is sent as it is, anything else as JSON.
      call(objName, slot, payload) {
        const obj = objects[objName];
        if (!obj || typeof obj[slot] !== 'function') return false;
        log.recordSent({ object: objName, slot, payload: payload === undefined ? null : payload });
        if (payload === undefined) obj[slot]();
        else obj[slot](typeof payload === 'string' ? payload : JSON.stringify(payload));
        return true;
      },
    };
    done(link);
  });
}
