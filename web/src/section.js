// A foldable panel of the side bar; its fold state is one of the page's
// layout preferences.
import { el, clear } from './dom.js';

export function createSection(app, parent, key, titleKey) {
  const title = el('span', { class: 'section-title' });
  const tools = el('span', { class: 'section-tools' });
  const fold = el('button', { type: 'button', class: 'fold', on: { click: () => {
    if (key) {
      app.prefs.collapsed[key] = !app.prefs.collapsed[key];
      app.savePrefs();
    } else open = !open;
    render();
  } } });
  const head = el('div', { class: 'section-head' }, fold, title, tools);
  const body = el('div', { class: 'section-body' });
  const node = el('section', { class: 'section', dataset: { section: key || titleKey } }, head, body);
  parent.appendChild(node);
  let open = true;
  function render() {
    const collapsed = key ? app.prefs.collapsed[key] : !open;
    title.textContent = app.t(titleKey);
    fold.textContent = collapsed ? '▸' : '▾';
    fold.title = app.t('viz_panel_fold');
    body.hidden = collapsed;
  }
  return {
    node, body, tools, render, clearBody: () => clear(body),
    open() { if (key) app.prefs.collapsed[key] = false; else open = true; render(); },
  };
}

// The name field of an entry of a named list (motions, teach paths): a blank
// name, or one another entry of the list has, is refused.
export function nameField(app, entry, list) {
  const input = el('input', { type: 'text', class: 'name', value: entry.name, maxlength: 64 });
  input.addEventListener('change', () => {
    const v = input.value.trim();
    if (!v || list().some((x) => x !== entry && x.name === v)) { input.value = entry.name; return; }
    entry.name = v;
    app.changed();
  });
  return input;
}
