// The 3-D workspace page: the arm drawn from the host's robot description,
// following the real arm; targets with inverse kinematics while dragging;
// motions built from targets, simulated and run on the arm; teaching by
// hand; scene files through the host's flows. Everything reaches the host
// through the web-channel objects `bridge` and `cloudbridge`.
import './style.css';
import { createI18n, shown } from './i18n.js';
import { createRequests } from './rpc.js';
import { connect, createTestLog } from './channel.js';
import { el } from './dom.js';
import { createToasts } from './toasts.js';
import { probeWebGL, createViewer } from './viewer.js';
import { newScene } from './scene_doc.js';
import { mountCloudPanel } from './cloud_panel.js';
import { createModel, warmUpMaterials } from './model.js';
import { createTargets } from './panel_targets.js';
import { createMotions } from './panel_motions.js';
import { createTeach } from './panel_teach.js';
import { createTopbar } from './panel_topbar.js';
import { createScene } from './scene_flows.js';
import { defaultPrefs, cleanPrefs } from './prefs.js';
import { createSection } from './section.js';

const pageStart = performance.now();
// What reaches the page and what it sends is kept only in the tests' build
// (see build.mjs), for their hook below.
const log = VIZ_TEST_HOOK ? createTestLog() : { record() {}, recordSent() {} };
const i18n = createI18n();
const t = (k, v) => i18n.t(k, v);
// A text looked up when it is shown, so that it follows a language switch.
const later = (k, v) => i18n.later(k, v);

// The graphics probe runs first, so that the host learns how WebGL came up
// even when the rest of the page fails.
const viewEl = document.getElementById('view');
const probe = probeWebGL();
window.__vizGL = { ok: probe.ok, why: probe.why, renderer: probe.renderer };
const probeDone = performance.now();

const overlay = document.getElementById('overlay');
window.__vizGLOverlay = (title, body) => {
  overlay.replaceChildren(el('div', { class: 'overlay-box' },
    el('h2', { text: title ?? '' }), el('p', { class: 'pre', text: body ?? '' })));
  overlay.hidden = false;
};

const viewer = probe.ok ? createViewer(viewEl, probe.webgl, { software: probe.software }) : null;
const viewerDone = performance.now();
window.__vizPinch = (scale) => { if (viewer) viewer.pinch(scale); };

const app = {
  t,
  later,
  i18n,
  log,
  viewer,
  requests: createRequests('p'),
  link: null,
  robot: null,
  doc: newScene(),
  dirty: false,
  prefs: defaultPrefs(),
  live: { server_running: false, executing: false, estop: false },
  toasts: createToasts(document.getElementById('toasts'), t),
  send(slot, payload) { return app.link ? app.link.call('bridge', slot, payload) : false; },
  // Sends a request that expects an answer; returns its req_id.
  ask(slot, payload, onAnswer, channel) {
    const id = app.requests.open(channel, onAnswer);
    app.send(slot, { ...payload, req_id: id });
    return id;
  },
  jsLog(key, values) { app.send('js_log', t(key, values)); },
  // The status line: a plain text, or one that follows the language.
  status(text) { statusText = text; statusMsg.textContent = shown(text); },
  // Called after every edit of the scene.
  changed() {
    app.dirty = true;
    app.send('scene_changed', { doc: app.sceneDoc() });
    app.refresh();
  },
  sceneDoc() {
    const doc = app.doc;
    const joints = app.model && app.model.joints();
    if (joints) doc.pose = { joints_deg: joints.map((v) => Math.round(v * 1000) / 1000) };
    return doc;
  },
  savePrefs() { app.send('save_ui_prefs', app.prefs); },
  refresh() { for (const p of panels) p.render(); },
  // Moments of the start-up in ms of the page's clock, for the benchmarks.
  timing: { script: pageStart, probe: probeDone, viewer: viewerDone },
};

// Layout: the top bar, the side panels, the status bar.
const topEl = document.getElementById('topbar');
const sideEl = document.getElementById('side');
const statusEl = document.getElementById('statusbar');
const statusState = el('span', { class: 'badge' });
const statusMsg = el('span', { class: 'status-msg' });
const statusGL = el('span', { class: 'status-gl', text: probe.ok ? probe.renderer : probe.why });
let statusText = '';
statusEl.append(statusState, statusMsg, statusGL);

if (!viewer) viewEl.appendChild(el('div', { class: 'nogl', text: probe.why }));

app.model = createModel(app);
const topbar = createTopbar(app, topEl);
const targets = createTargets(app, sideEl);
const motions = createMotions(app, sideEl);
const teach = createTeach(app, sideEl);
const scene = createScene(app);
app.targets = targets;
app.motions = motions;
app.teach = teach;
app.topbarWhere = (m) => topbar.onWhere(m);
const statusPanel = {
  render() {
    const l = app.live;
    const key = l.estop ? 'viz_state_estop' : (l.executing ? 'viz_state_running' : 'viz_state_idle');
    statusState.textContent = t(key);
    statusState.className = `badge badge-${l.estop ? 'estop' : (l.executing ? 'running' : 'idle')}`;
    statusMsg.textContent = shown(statusText);
  },
};
app.timing.panels = performance.now();
const panels = [topbar, app.model, targets, motions, teach, statusPanel];

// The account and cloud-scene panel lives in a section of its own at the
// foot of the side bar.
const cloudSection = createSection(app, sideEl, null, 'viz_where_cloud');
const cloudSlot = el('div', { id: 'cloud-slot', class: 'cloud-slot' });
cloudSection.body.appendChild(cloudSlot);
panels.push(cloudSection);
let cloudPanel = {};
let cloudObject = null;
// The panel draws its texts once, in the language of the moment: it is built
// again when the host's strings arrive or change.
function mountCloud() {
  if (cloudPanel.destroy) cloudPanel.destroy();
  cloudPanel = {};
  try {
    cloudPanel = mountCloudPanel(cloudSlot, cloudObject, {
      t, getDoc: () => app.sceneDoc(), hasContent: () => scene.hasContent(),
      toast: (msg) => app.toasts.show(msg),
      onShow: showCloud,
    }) || {};
  } catch (err) {
    console.error('cloud panel:', err);
  }
}

const showCloud = () => { cloudSection.open(); cloudSection.node.scrollIntoView(); };
window.__vizFileMenu = scene.fileMenu(() => cloudPanel, showCloud);

// Messages from the host.
const settle = (m) => app.requests.settle(m);
const bridgeSignals = {
  sig_init(m) {
    if (!app.timing.init) app.timing.init = performance.now();
    app.robot = m.robot || null;
    if (m.locale) { i18n.setLocale(m.locale); mountCloud(); }
    app.prefs = cleanPrefs(m.ui_prefs);
    document.documentElement.lang = i18n.lang();
    if (m.state) app.model.onState(m.state);
    if (app.robot) app.model.setRobot(app.robot);
    app.refresh();
    if (!app.initialised) {
      app.initialised = true;
      // The host counts the scene as changed until the page has sent one.
      app.send('scene_changed', { doc: app.sceneDoc() });
      scene.checkRecovery();
      app.jsLog('viz_log_init_ok');
    }
  },
  sig_state(m) {
    const before = JSON.stringify(app.live);
    app.model.onState(m);
    if (JSON.stringify(app.live) !== before) { statusPanel.render(); app.model.render(); motions.renderButtons(); teach.render(); }
  },
  sig_locale(m) {
    i18n.setLocale(m);
    document.documentElement.lang = i18n.lang();
    mountCloud();
    app.refresh();
    app.toasts.relabel();
  },
  sig_ik_result: settle,
  sig_fk_result: settle,
  sig_linear_path: settle,
  sig_workspace: settle,
  sig_robot_pose: settle,
  sig_gripper: settle,
  sig_suction: settle,
  sig_sim_program: settle,
  sig_calc_progress: (m) => motions.onCalcProgress(m),
  sig_toast: (m) => app.toasts.show(m),
  sig_exec_progress: (m) => { motions.onExecProgress(m); teach.onExecProgress(m); },
  sig_teach_state: (m) => teach.onTeachState(m),
  sig_teach_point: (m) => teach.onTeachPoint(m),
  sig_teach_recorded: (m) => teach.onTeachRecorded(m),
  sig_scene_file: (m) => scene.onSceneFile(m),
  sig_scene_saved: (m) => scene.onSaved(m),
  sig_scene_where: (m) => scene.onWhere(m),
};

if (VIZ_TEST_HOOK) {
  window.__vizTest = {
    messages: log.messages,
    sent: log.sent,
    last: (signal) => log.last(signal),
    lastSent: (slot) => log.lastSent(slot),
    reset: () => log.reset(),
    call(object, slot, payload) { return app.link ? app.link.call(object, slot, payload) : false; },
    app,
  };
}

connect({ bridge: bridgeSignals }, log, (link) => {
  app.link = link;
  app.timing.channel = performance.now();
  cloudObject = link && link.objects.cloudbridge ? link.objects.cloudbridge : null;
  mountCloud();
  if (link) app.send('ready');
  app.refresh();
});

app.refresh();
app.timing.built = performance.now();
// While the web channel comes up: the arm's shaders.
if (viewer) setTimeout(() => viewer.warmUp(warmUpMaterials()), 0);
