// Toasts: short messages in a corner, one per id (a later toast with the same
// id replaces it, a dismissal removes it), sticky ones staying until
// dismissed, progress ones with a bar. The level's label, the close button's
// title and a message or sub-line given as a text that follows the language
// (i18n.js shown()) are drawn again by relabel() after a language switch.
import { el, clear } from './dom.js';
import { shown } from './i18n.js';

const LEVELS = ['info', 'success', 'warn', 'error', 'progress'];
const LIFETIME_MS = { info: 4000, success: 4000, warn: 7000, error: 10000, progress: 0 };

export function createToasts(container, t) {
  const byId = new Map();
  let anon = 0;

  function remove(id) {
    const entry = byId.get(id);
    if (!entry) return;
    clearTimeout(entry.timer);
    entry.node.remove();
    byId.delete(id);
  }

  function show(msg) {
    if (!msg || typeof msg !== 'object') return null;
    if (msg.dismiss !== undefined && msg.dismiss !== null) { remove(String(msg.dismiss)); return null; }
    const level = LEVELS.includes(msg.level) ? msg.level : 'info';
    const id = msg.id !== undefined && msg.id !== null && msg.id !== '' ? String(msg.id) : `anon-${++anon}`;
    let entry = byId.get(id);
    if (!entry) {
      entry = { node: el('div', { class: 'toast', role: 'status' }) };
      byId.set(id, entry);
      container.appendChild(entry.node);
    }
    clearTimeout(entry.timer);
    entry.msg = msg;
    paint(entry, id, level);
    const p = msg.progress;
    const life = msg.sticky === true ? 0 : (p ? 0 : LIFETIME_MS[level]);
    if (life > 0) entry.timer = setTimeout(() => remove(id), life);
    return id;
  }

  function paint(entry, id, level) {
    const { msg } = entry;
    const node = clear(entry.node);
    node.className = `toast toast-${level}`;
    node.dataset.id = id;
    node.appendChild(el('span', { class: 'toast-level', text: t(`viz_toast_${level}`) }));
    node.appendChild(el('div', { class: 'toast-msg', text: shown(msg.message) }));
    if (msg.sub) node.appendChild(el('div', { class: 'toast-sub', text: shown(msg.sub) }));
    const p = msg.progress;
    if (p && typeof p === 'object' && Number(p.total) > 0) {
      const frac = Math.min(1, Math.max(0, Number(p.done) / Number(p.total)));
      const bar = el('div', { class: 'toast-bar' });
      const fill = el('div', { class: 'toast-bar-fill' });
      fill.style.width = `${Math.round(frac * 100)}%`;
      bar.appendChild(fill);
      node.appendChild(bar);
    }
    node.appendChild(el('button', { type: 'button', class: 'toast-close', text: '×', title: t('viz_close'),
                                     on: { click: () => remove(id) } }));
  }

  function relabel() {
    for (const [id, entry] of byId) paint(entry, id, LEVELS.includes(entry.msg.level) ? entry.msg.level : 'info');
  }

  return { show, remove, relabel, ids: () => [...byId.keys()] };
}
