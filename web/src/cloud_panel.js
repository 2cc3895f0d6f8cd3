// The page's account and cloud-scene panel: sign-in by pairing code, the
// list of cloud scenes with open, rename and delete, saving with overwrite
// or copy on a conflict, and the feedback form.
//
// Plain DOM, no framework. Driven only by the host object `cloudbridge`
// (its signals sig_cloud_auth, sig_cloud_list, sig_cloud_saved,
// sig_cloud_done, sig_cloud_prompt, sig_cloud_progress, and its slots);
// every slot takes a JSON text. Texts from the service are shown with
// textContent, never as markup.
//
// mountCloudPanel(container, cloudbridge, options) -> handle
//   options.t(key, values)   the page's string table (without one: the keys)
//   options.getDoc()         the open scene document, for saving
//   options.hasContent()     whether opening a scene replaces work
//   options.formatTime(s)    a change stamp (seconds) as text
//   options.onShow()         the page brings the panel into view
// handle: { element, showAuth(), promptSaveNew(name), refresh(), destroy() }

import { el, add, clear, button } from './dom.js';
import { createI18n } from './i18n.js';

export function sizeText(n) {
  n = Number(n) || 0;
  if (n >= 1048576) return (n / 1048576).toFixed(2) + ' MB';
  if (n >= 1024) return (n / 1024).toFixed(1) + ' KB';
  return n + ' B';
}

// A few layout rules of the panel's own; the page may override them.
const STYLE = `
.cloud-panel .cloud-file { display: flex; gap: 0.8em; align-items: center; }
.cloud-panel .cloud-file .cloud-name { flex: 1; }
.cloud-panel .cloud-file.current .cloud-name { font-weight: bold; }
.cloud-panel .cloud-user-code { font-size: 1.8em; font-weight: bold; letter-spacing: 0.1em; }
.cloud-panel .cloud-actions, .cloud-panel .cloud-inline { display: flex; gap: 0.5em; flex-wrap: wrap; }
.cloud-panel .cloud-error, .cloud-panel .cloud-message { color: #b3261e; }
.cloud-panel .cloud-who { display: flex; gap: 0.5em; align-items: baseline; }
.cloud-panel textarea { width: 100%; min-height: 4em; box-sizing: border-box; }
`;

function addStyle() {
  if (document.getElementById('cloud-panel-style') || addStyle.sheet) return;
  // A constructed sheet is not inline style, so the page's content policy
  // ('self' only) lets it apply; an engine without one gets a style element.
  if ('adoptedStyleSheets' in document && typeof CSSStyleSheet === 'function') {
    try {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync(STYLE);
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
      addStyle.sheet = sheet;
      return;
    } catch (e) {
      // fall through to the style element
    }
  }
  const style = document.createElement('style');
  style.id = 'cloud-panel-style';
  style.textContent = STYLE;
  document.head.append(style);
}

function parse(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return null;
  }
}

export function mountCloudPanel(container, cloudbridge, options = {}) {
  if (!cloudbridge || typeof cloudbridge.auth_state !== 'function') {
    // A host without the cloud link: no panel, and a handle that does nothing.
    return { element: null, showAuth() {}, promptSaveNew() {}, refresh() {}, destroy() {} };
  }
  const t = options.t || createI18n().t;
  const formatTime = options.formatTime || ((s) => (s ? new Date(Number(s) * 1000).toLocaleString() : ''));
  const getDoc = options.getDoc || (() => null);
  const hasContent = options.hasContent || (() => false);
  let nextReq = 1;
  const reqId = () => 'cloud-' + nextReq++;
  const send = (slot, payload) => cloudbridge[slot](JSON.stringify(payload));

  const state = { auth: null, files: [], currentId: null, listReq: null, countdown: null, saveAsNew: false };

  // --- layout ---
  addStyle();
  const root = el('div', { class: 'cloud-panel' });
  const account = el('section', { class: 'cloud-account' });
  const filesBox = el('section', { class: 'cloud-files' });
  const saveBox = el('section', { class: 'cloud-save' });
  const conflictBox = el('section', { class: 'cloud-conflict', hidden: true });
  const progressBox = el('div', { class: 'cloud-progress', hidden: true });
  const feedbackBox = el('section', { class: 'cloud-feedback' });
  root.append(account, progressBox, saveBox, conflictBox, filesBox, feedbackBox);
  container.append(root);

  // --- account ---
  function renderAccount() {
    const a = state.auth || { state: 'logged_out' };
    clear(account);
    account.dataset.state = a.state;
    if (state.countdown) {
      clearInterval(state.countdown);
      state.countdown = null;
    }
    const message = a.message ? el('p', { class: 'cloud-message', text: a.message }) : null;
    if (a.state === 'logged_in') {
      add(account,
        el('div', { class: 'cloud-who' },
          el('span', { class: 'cloud-username', text: a.username || '?' }),
          el('span', { class: 'cloud-uid', text: t('viz_cloud_uid', { uid: a.uid }) })),
        button(t('viz_cloud_logout'), () => cloudbridge.logout(), 'cloud-logout'),
        message);
      return;
    }
    account.append(el('h3', { text: t('viz_cloud_login_title') }));
    if (a.state === 'pending' && a.user_code) {
      let left = Number(a.wait_left_s) || 0;
      const wait = el('p', { class: 'cloud-wait', text: t('viz_cloud_login_wait', { s: left }) });
      state.countdown = setInterval(() => {
        left = Math.max(0, left - 1);
        wait.textContent = t('viz_cloud_login_wait', { s: left });
      }, 1000);
      const url = String(a.verify_url || '');
      const link = /^https?:\/\//i.test(url)
        ? el('a', { class: 'cloud-verify-url', href: '#', text: url,
            on: { click: (e) => { e.preventDefault(); cloudbridge.reopen_browser(); } } })
        : null;
      add(account,
        el('p', { text: t('viz_cloud_login_pending') }),
        el('div', { class: 'cloud-user-code', text: a.user_code }),
        el('p', { class: 'cloud-hint', text: t('viz_cloud_login_code_hint') }),
        a.browser_ok === false ? el('p', { class: 'cloud-hint', text: t('viz_cloud_login_manual') }) : null,
        link,
        el('div', { class: 'cloud-actions' },
          button(t('viz_cloud_login_reopen'), () => cloudbridge.reopen_browser(), 'cloud-reopen'),
          button(t('viz_cloud_copy_link'), () => cloudbridge.copy_verify_url(), 'cloud-copy-link'),
          button(t('viz_cloud_cancel'), () => cloudbridge.cancel_login(), 'cloud-cancel-login')),
        wait, message);
      return;
    }
    const starting = a.state === 'pending' || account.dataset.starting === '1';
    add(account,
      el('p', { text: starting ? t('viz_cloud_login_starting') : t('viz_cloud_login_intro') }),
      button(t('viz_cloud_login_go'), () => { account.dataset.starting = '1'; renderAccount(); cloudbridge.login(); },
        'cloud-login'),
      message);
  }

  // --- files ---
  function renderFiles(reply) {
    add(clear(filesBox),
      el('h3', {}, t('viz_cloud_open_title') + ' ', button(t('viz_cloud_refresh'), refresh, 'cloud-refresh')));
    if (!state.auth || state.auth.state !== 'logged_in') return;
    if (!reply) {
      filesBox.append(el('p', { class: 'cloud-listing', text: t('viz_cloud_listing') }));
      return;
    }
    if (!reply.ok) {
      filesBox.append(el('p', { class: 'cloud-error', text: reply.error || '' }));
      return;
    }
    filesBox.append(el('p', { class: 'cloud-quota',
      text: t('viz_cloud_quota', { used: sizeText(reply.used), quota: sizeText(reply.quota) }) }));
    if (!state.files.length) {
      filesBox.append(el('p', { class: 'cloud-empty', text: t('viz_cloud_empty') }));
      return;
    }
    const list = el('ul', { class: 'cloud-list' });
    for (const f of state.files) {
      const current = state.currentId != null && Number(f.id) === Number(state.currentId);
      const row = el('li', { class: 'cloud-file' + (current ? ' current' : ''), 'data-id': String(f.id) },
        el('span', { class: 'cloud-name', text: String(f.name ?? '') + (current ? ' ' + t('viz_cloud_current') : '') }),
        el('span', { class: 'cloud-size', text: sizeText(f.size) }),
        el('span', { class: 'cloud-updated', text: formatTime(f.updated) }),
        button(t('viz_cloud_open'), () => openFile(f), 'cloud-open'),
        button(t('viz_cloud_rename'), () => renameRow(row, f), 'cloud-rename'),
        button(t('viz_cloud_delete'), () => deleteRow(row, f), 'cloud-delete'));
      list.append(row);
    }
    filesBox.append(list);
  }

  function refresh() {
    if (!state.auth || state.auth.state !== 'logged_in') return renderFiles(null);
    state.listReq = reqId();
    renderFiles(null);
    send('list_files', { req_id: state.listReq });
  }

  function openFile(f) {
    send('open_file', { req_id: reqId(), id: f.id, name: f.name, updated: f.updated, has_content: !!hasContent() });
  }

  // Cancels a row's rename or delete: the list as it was.
  const cancelRow = () => button(t('viz_cloud_cancel'), () => renderFiles({ ok: true, used: state.used, quota: state.quota }));

  function renameRow(row, f) {
    const input = el('input', { class: 'cloud-rename-input', value: String(f.name ?? '') });
    const ok = button(t('viz_cloud_rename'), () => send('rename_file', { req_id: reqId(), id: f.id, name: input.value }),
      'cloud-rename-ok');
    row.append(el('div', { class: 'cloud-inline' }, input, ok, cancelRow()));
    input.focus();
  }

  function deleteRow(row, f) {
    row.append(el('div', { class: 'cloud-inline' },
      el('span', { text: t('viz_cloud_del_confirm') }),
      button(t('viz_cloud_del_yes'), () => send('delete_file', { req_id: reqId(), id: f.id, name: f.name }), 'cloud-delete-yes'),
      cancelRow()));
  }

  // --- save ---
  const nameInput = el('input', { class: 'cloud-save-name', placeholder: t('viz_cloud_name_label') });
  const saveNote = el('p', { class: 'cloud-save-note' });
  saveBox.append(
    el('h3', { text: t('viz_cloud_save_title') }),
    el('label', {}, t('viz_cloud_name_label') + ' ', nameInput),
    button(t('viz_cloud_save'), () => saveCurrent(), 'cloud-save-btn'),
    saveNote);

  function saveCurrent(extra = {}) {
    const doc = getDoc();
    if (!doc) return;
    conflictBox.hidden = true;
    const name = nameInput.value.trim();
    const payload = Object.assign({ doc, name: name || null, as_new: state.saveAsNew, force: false, id: null }, extra);
    state.saveAsNew = false;
    send('save_scene', payload);
  }

  function showConflict(conflict) {
    add(clear(conflictBox),
      el('h3', { text: t('viz_cloud_conflict_title') }),
      el('p', { text: t('viz_cloud_conflict_msg', { time: formatTime(conflict.updated) }) }),
      button(t('viz_cloud_conflict_force'),
        () => saveCurrent({ force: true, id: conflict.id, name: conflict.name, as_new: false }), 'cloud-conflict-force'),
      button(t('viz_cloud_conflict_copy'),
        () => saveCurrent({ as_new: true, name: String(conflict.name || '') + t('viz_cloud_copy_suffix') }), 'cloud-conflict-copy'),
      button(t('viz_cloud_cancel'), () => { conflictBox.hidden = true; }));
    conflictBox.hidden = false;
  }

  // --- feedback ---
  const fbText = el('textarea', { class: 'cloud-fb-text', placeholder: t('viz_fb_placeholder') });
  const fbContact = el('input', { class: 'cloud-fb-contact', placeholder: t('viz_fb_contact_ph') });
  const fbNote = el('p', { class: 'cloud-fb-note' });
  const fbSend = button(t('viz_fb_send'), () => {
    fbSend.disabled = true;
    fbNote.textContent = t('viz_fb_sending');
    state.fbReq = reqId();
    send('submit_feedback', { req_id: state.fbReq, text: fbText.value, contact: fbContact.value });
  }, 'cloud-fb-send');
  const fbWho = el('p', { class: 'cloud-fb-who' });
  feedbackBox.append(el('h3', { text: t('viz_fb_title') }), el('p', { class: 'cloud-hint', text: t('viz_fb_hint') }),
    fbText, el('label', {}, t('viz_fb_contact') + ' ', fbContact), fbWho, fbSend, fbNote);

  // --- signals ---
  const handlers = {
    sig_cloud_auth: (text) => {
      const a = parse(text);
      if (!a) return;
      const was = state.auth && state.auth.state;
      state.auth = a;
      if (a.state !== 'pending') delete account.dataset.starting;
      renderAccount();
      fbWho.textContent = a.state === 'logged_in' ? t('viz_fb_as_user') : t('viz_fb_anonymous');
      saveBox.hidden = a.state !== 'logged_in';
      if (a.state === 'logged_in' && was !== 'logged_in') refresh();
      if (a.state !== 'logged_in') {
        state.files = [];
        renderFiles(null);
      }
    },
    sig_cloud_list: (text) => {
      const r = parse(text);
      if (!r || (state.listReq && r.req_id !== state.listReq)) return;
      state.files = Array.isArray(r.files) ? r.files : [];
      state.used = r.used;
      state.quota = r.quota;
      if ('current_id' in r) state.currentId = r.current_id;
      renderFiles(r);
    },
    sig_cloud_saved: (text) => {
      const r = parse(text);
      if (!r) return;
      if (r.conflict) {
        saveNote.textContent = '';
        showConflict(r.conflict);
        return;
      }
      saveNote.textContent = r.ok ? t('viz_cloud_saved_note', { name: r.name }) : String(r.error || '');
      if (r.ok) {
        state.currentId = r.id;
        nameInput.value = String(r.name ?? '');
        if (!r.unchanged) refresh();
      }
    },
    sig_cloud_done: (text) => {
      const r = parse(text);
      if (!r) return;
      if (r.req_id === state.fbReq) {
        fbSend.disabled = false;
        fbNote.textContent = r.ok ? '' : String(r.error || '');
        if (r.ok) fbText.value = '';
        return;
      }
      if (r.ok) refresh();
      else if (r.error) filesBox.append(el('p', { class: 'cloud-error', text: String(r.error) }));
    },
    sig_cloud_prompt: (text) => {
      const p = parse(text);
      if (!p) return;
      if (p.action === 'show_auth') handle.showAuth();
      else if (p.action === 'save_new') handle.promptSaveNew(p.default_name);
    },
    sig_cloud_progress: (text) => {
      const p = parse(text);
      if (!p) return;
      if (p.phase === 'done') {
        progressBox.hidden = true;
        return;
      }
      progressBox.hidden = false;
      const pct = p.total > 0 ? Math.min(100, Math.round((100 * p.done) / p.total)) : null;
      progressBox.textContent = String(p.name ?? '') + ' ' + (pct == null ? sizeText(p.done) : pct + '%');
    },
  };
  // A host without the cloud link offers none of these signals.
  for (const [sig, fn] of Object.entries(handlers)) {
    if (cloudbridge && cloudbridge[sig] && typeof cloudbridge[sig].connect === 'function') cloudbridge[sig].connect(fn);
  }

  const handle = {
    element: root,
    showAuth() {
      if (options.onShow) options.onShow();
      account.dataset.starting = '1';
      renderAccount();
      account.scrollIntoView && account.scrollIntoView();
    },
    promptSaveNew(name) {
      if (options.onShow) options.onShow();
      state.saveAsNew = true;
      saveBox.hidden = false;
      nameInput.value = String(name || 'scene');
      nameInput.focus();
      nameInput.select();
    },
    refresh,
    destroy() {
      if (state.countdown) clearInterval(state.countdown);
      for (const [sig, fn] of Object.entries(handlers)) cloudbridge[sig].disconnect(fn);
      root.remove();
    },
  };

  renderAccount();
  renderFiles(null);
  cloudbridge.auth_state('');
  return handle;
}
