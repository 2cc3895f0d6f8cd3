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
//   options.t(key, values)   the page's string table (fallback: English)
//   options.getDoc()         the open scene document, for saving
//   options.hasContent()     whether opening a scene replaces work
//   options.formatTime(s)    a change stamp (seconds) as text
//   options.onShow()         the page brings the panel into view
// handle: { element, showAuth(), promptSaveNew(name), refresh(), destroy() }

const FALLBACK = {
  viz_cloud_login_title: 'Sign in',
  viz_cloud_login_intro: 'Sign in to keep scenes in the cloud and open them on other computers.',
  viz_cloud_login_pending: 'Waiting for you to confirm in the browser…',
  viz_cloud_login_starting: 'Opening the sign-in page…',
  viz_cloud_login_code_hint: 'Check that the code shown in the browser matches this one',
  viz_cloud_login_reopen: 'Open the sign-in page again',
  viz_cloud_login_go: 'Sign in in the browser',
  viz_cloud_login_manual: 'Browser did not open? Copy the link below into your browser.',
  viz_cloud_copy_link: 'Copy link',
  viz_cloud_login_wait: 'Waiting for authorisation ({s}s left)',
  viz_cloud_uid: 'UID {uid}',
  viz_cloud_listing: 'Loading cloud scenes…',
  viz_cloud_saved_note: 'Saved to the cloud: {name}',
  viz_cloud_cancel: 'Cancel',
  viz_cloud_save: 'Save',
  viz_cloud_open: 'Open',
  viz_cloud_rename: 'Rename',
  viz_cloud_delete: 'Delete',
  viz_cloud_del_confirm: 'Delete this cloud scene? This cannot be undone.',
  viz_cloud_del_yes: 'Delete',
  viz_cloud_current: '(current)',
  viz_cloud_open_title: 'Open Cloud Scene',
  viz_cloud_save_title: 'Save to cloud',
  viz_cloud_name_label: 'Name',
  viz_cloud_col_size: 'Size',
  viz_cloud_col_updated: 'Modified',
  viz_cloud_quota: '{used} of {quota} used',
  viz_cloud_empty: 'No cloud scenes yet',
  viz_cloud_conflict_title: 'Cloud version changed',
  viz_cloud_conflict_msg: 'This scene was changed elsewhere at {time}. What would you like to do?',
  viz_cloud_conflict_copy: 'Save as a copy',
  viz_cloud_conflict_force: 'Overwrite the cloud version',
  viz_cloud_copy_suffix: ' (copy)',
  viz_fb_title: 'Feedback',
  viz_fb_hint: 'Found a problem or have an idea? Tell us.',
  viz_fb_placeholder: 'Describe the problem or your suggestion…',
  viz_fb_contact: 'Contact (optional)',
  viz_fb_contact_ph: 'E-mail or phone',
  viz_fb_send: 'Send',
  viz_fb_sending: 'Sending…',
  viz_fb_as_user: 'Send as the signed-in user',
  viz_fb_anonymous: 'Send anonymously',
  logout: 'Sign out',
  refresh: '↻',
};

function fill(text, values) {
  return String(text).replace(/\{(\w+)\}/g, (m, k) => (values && k in values ? String(values[k]) : m));
}

export function sizeText(n) {
  n = Number(n) || 0;
  if (n >= 1048576) return (n / 1048576).toFixed(2) + ' MB';
  if (n >= 1024) return (n / 1024).toFixed(1) + ' KB';
  return n + ' B';
}

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  return put(node, ...children);
}

// Appends the children that exist (null stands for "nothing here").
function put(node, ...children) {
  for (const c of children) if (c != null) node.append(c);
  return node;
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
  const t = (key, values) => {
    const own = options.t ? options.t(key, values) : null;
    if (own != null && own !== key) return own;
    return fill(key in FALLBACK ? FALLBACK[key] : key, values);
  };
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
  const conflictBox = el('section', { class: 'cloud-conflict', hidden: '' });
  const progressBox = el('div', { class: 'cloud-progress', hidden: '' });
  const feedbackBox = el('section', { class: 'cloud-feedback' });
  root.append(account, progressBox, saveBox, conflictBox, filesBox, feedbackBox);
  container.append(root);

  // --- account ---
  function renderAccount() {
    const a = state.auth || { state: 'logged_out' };
    account.replaceChildren();
    account.dataset.state = a.state;
    if (state.countdown) {
      clearInterval(state.countdown);
      state.countdown = null;
    }
    const message = a.message ? el('p', { class: 'cloud-message', text: a.message }) : null;
    if (a.state === 'logged_in') {
      put(account,
        el('div', { class: 'cloud-who' },
          el('span', { class: 'cloud-username', text: a.username || '?' }),
          el('span', { class: 'cloud-uid', text: t('viz_cloud_uid', { uid: a.uid }) })),
        el('button', { class: 'cloud-logout', text: t('logout'), onclick: () => cloudbridge.logout() }),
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
            onclick: (e) => { e.preventDefault(); cloudbridge.reopen_browser(); } })
        : null;
      put(account,
        el('p', { text: t('viz_cloud_login_pending') }),
        el('div', { class: 'cloud-user-code', text: a.user_code }),
        el('p', { class: 'cloud-hint', text: t('viz_cloud_login_code_hint') }),
        a.browser_ok === false ? el('p', { class: 'cloud-hint', text: t('viz_cloud_login_manual') }) : null,
        link,
        el('div', { class: 'cloud-actions' },
          el('button', { class: 'cloud-reopen', text: t('viz_cloud_login_reopen'), onclick: () => cloudbridge.reopen_browser() }),
          el('button', { class: 'cloud-copy-link', text: t('viz_cloud_copy_link'), onclick: () => cloudbridge.copy_verify_url() }),
          el('button', { class: 'cloud-cancel-login', text: t('viz_cloud_cancel'), onclick: () => cloudbridge.cancel_login() })),
        wait, message);
      return;
    }
    const starting = a.state === 'pending' || account.dataset.starting === '1';
    put(account,
      el('p', { text: starting ? t('viz_cloud_login_starting') : t('viz_cloud_login_intro') }),
      el('button', { class: 'cloud-login', text: t('viz_cloud_login_go'),
        onclick: () => { account.dataset.starting = '1'; renderAccount(); cloudbridge.login(); } }),
      message);
  }

  // --- files ---
  function renderFiles(reply) {
    filesBox.replaceChildren(
      el('h3', {}, t('viz_cloud_open_title') + ' ',
        el('button', { class: 'cloud-refresh', text: t('refresh'), onclick: refresh })));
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
        el('button', { class: 'cloud-open', text: t('viz_cloud_open'), onclick: () => openFile(f) }),
        el('button', { class: 'cloud-rename', text: t('viz_cloud_rename'), onclick: () => renameRow(row, f) }),
        el('button', { class: 'cloud-delete', text: t('viz_cloud_delete'), onclick: () => deleteRow(row, f) }));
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

  function renameRow(row, f) {
    const input = el('input', { class: 'cloud-rename-input', value: String(f.name ?? '') });
    const ok = el('button', { class: 'cloud-rename-ok', text: t('viz_cloud_rename'),
      onclick: () => send('rename_file', { req_id: reqId(), id: f.id, name: input.value }) });
    row.append(el('div', { class: 'cloud-inline' }, input, ok,
      el('button', { text: t('viz_cloud_cancel'), onclick: () => renderFiles({ ok: true, used: state.used, quota: state.quota }) })));
    input.focus();
  }

  function deleteRow(row, f) {
    row.append(el('div', { class: 'cloud-inline' },
      el('span', { text: t('viz_cloud_del_confirm') }),
      el('button', { class: 'cloud-delete-yes', text: t('viz_cloud_del_yes'),
        onclick: () => send('delete_file', { req_id: reqId(), id: f.id, name: f.name }) }),
      el('button', { text: t('viz_cloud_cancel'), onclick: () => renderFiles({ ok: true, used: state.used, quota: state.quota }) })));
  }

  // --- save ---
  const nameInput = el('input', { class: 'cloud-save-name', placeholder: t('viz_cloud_name_label') });
  const saveNote = el('p', { class: 'cloud-save-note' });
  saveBox.append(
    el('h3', { text: t('viz_cloud_save_title') }),
    el('label', {}, t('viz_cloud_name_label') + ' ', nameInput),
    el('button', { class: 'cloud-save-btn', text: t('viz_cloud_save'), onclick: () => saveCurrent() }),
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
    conflictBox.replaceChildren(
      el('h3', { text: t('viz_cloud_conflict_title') }),
      el('p', { text: t('viz_cloud_conflict_msg', { time: formatTime(conflict.updated) }) }),
      el('button', { class: 'cloud-conflict-force', text: t('viz_cloud_conflict_force'),
        onclick: () => saveCurrent({ force: true, id: conflict.id, name: conflict.name, as_new: false }) }),
      el('button', { class: 'cloud-conflict-copy', text: t('viz_cloud_conflict_copy'),
        onclick: () => saveCurrent({ as_new: true, name: String(conflict.name || '') + t('viz_cloud_copy_suffix') }) }),
      el('button', { text: t('viz_cloud_cancel'), onclick: () => { conflictBox.hidden = true; } }));
    conflictBox.hidden = false;
  }

  // --- feedback ---
  const fbText = el('textarea', { class: 'cloud-fb-text', placeholder: t('viz_fb_placeholder') });
  const fbContact = el('input', { class: 'cloud-fb-contact', placeholder: t('viz_fb_contact_ph') });
  const fbNote = el('p', { class: 'cloud-fb-note' });
  const fbSend = el('button', { class: 'cloud-fb-send', text: t('viz_fb_send'), onclick: () => {
    fbSend.disabled = true;
    fbNote.textContent = t('viz_fb_sending');
    state.fbReq = reqId();
    send('submit_feedback', { req_id: state.fbReq, text: fbText.value, contact: fbContact.value });
  } });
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
