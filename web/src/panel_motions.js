// Motions: lists of joint and straight-line moves to targets, with speed and
// step size, and the tool actions between them (wait, gripper angle,
// vacuum). A motion is simulated by the host (checked for reach, joint
// jumps and self-collision, then animated along its segments) and run on
// the arm, once or in a loop, with the run's progress shown.
import { el, button, numberInput, select, placeChildren } from './dom.js';
import { createTargetChoices } from './target_choices.js';
import { createSection, nameField } from './section.js';
import { shown } from './i18n.js';
import { uniqueName, motionWaypoints, isAction, MIN_SPEED, MAX_SPEED } from './scene_doc.js';
import { buildTimeline, linearPathsOf } from './segments.js';
import { setItemFolded } from './prefs.js';
import { confirmBox } from './dialog.js';

export function createMotions(app, parent) {
  const { t, later } = app;
  const section = createSection(app, parent, 'motions', 'viz_motion_title');
  const addBtn = button('', () => addMotion());
  section.tools.appendChild(addBtn);
  const list = el('div', { class: 'list' });
  section.body.appendChild(list);

  const lastSim = new Map(); // motion name -> {key, segments}
  const progress = new Map(); // motion name -> {text (plain or following the language), k, cls}
  const marks = new Map(); // motion name -> {entry, cls}
  let sim = null; // {id, name, stop}
  let run = null; // {name, waypoints, key, source}
  const runButtons = [];

  function motionByName(name) { return app.doc.motions.find((m) => m.name === name); }

  function addMotion() {
    const doc = app.doc;
    if (!doc.targets.length) {
      app.toasts.show({ level: 'warn', message: later('viz_motion_add_need_target') });
      return;
    }
    const sel = app.targets.selected();
    const target = sel >= 0 ? sel : 0;
    doc.motions.push({ name: uniqueName('M', doc.motions.map((m) => m.name)), sync_real: false,
                       entries: [{ type: 'move', target, motion: 'joint', speed: 0.5 }] });
    app.changed();
  }

  function setProgress(name, text, k, cls) {
    progress.set(name, { text, k, cls });
    const node = list.querySelector(`[data-motion="${CSS.escape(name)}"] .progress`);
    if (node) paintProgress(node, progress.get(name));
  }
  function paintProgress(node, p) {
    node.replaceChildren();
    if (!p) return;
    node.className = `progress ${p.cls || ''}`;
    node.appendChild(el('span', { text: shown(p.text) }));
    if (typeof p.k === 'number') {
      const bar = el('div', { class: 'bar' });
      const fill = el('div', { class: 'bar-fill' });
      fill.style.width = `${Math.round(Math.min(1, Math.max(0, p.k)) * 100)}%`;
      bar.appendChild(fill);
      node.appendChild(bar);
    }
  }

  function convert(motion) {
    const conv = motionWaypoints(motion, app.doc.targets);
    if (conv.error) {
      marks.set(motion.name, { entry: conv.error.entry, cls: 'bad' });
      app.toasts.show({ level: 'error', message: later(conv.error.reason === 'leading' ? 'viz_motion_first_joint' : 'viz_motion_add_need_target') });
      render();
      return null;
    }
    return conv.waypoints.length ? conv : null;
  }

  function simulate(name) {
    const motion = motionByName(name);
    if (!motion) return;
    const conv = convert(motion);
    if (!conv) return;
    if (sim && sim.stop) sim.stop();
    marks.delete(name);
    const loop = Boolean(motion.loop);
    const from = app.model.joints();
    const key = JSON.stringify(conv.waypoints);
    setProgress(name, later('viz_motion_checking'), 0);
    const id = app.ask('request_sim_motion', {
      waypoints: conv.waypoints, from_joints_deg: from,
      use_robot_pose: Boolean(motion.sync_real) && app.live.server_running, loop,
    }, (m) => {
      if (!sim || sim.id !== id) return;
      if (!m.ok) {
        const msg = m.message || m.error || '';
        const entry = typeof m.fail_index === 'number' ? conv.origin[m.fail_index] : undefined;
        if (entry !== undefined) marks.set(name, { entry, cls: 'bad' });
        setProgress(name, msg, undefined, 'bad');
        app.toasts.show({ level: 'error', message: msg });
        app.jsLog('viz_log_motion_failed', { name, msg });
        sim = null;
        render();
        return;
      }
      lastSim.set(name, { key, segments: m.segments });
      const wrap = loop && m.loop_wrap_duration_s ? { duration_s: m.loop_wrap_duration_s, ramp_s: m.loop_wrap_ramp_s } : null;
      const tl = buildTimeline(m.segments, m.from_joints_deg || from, wrap);
      app.jsLog('viz_log_n_segs', { n: (m.segments || []).length });
      // The progress line is painted when its tenths of a second change, not
      // on every frame of the view: each paint costs the side panel a layout
      // and a raster, and the view its frames.
      let shownAt = null;
      sim.stop = app.model.play(tl, {
        onTick: (s, time) => {
          markRunning(name, s.index >= 0 ? conv.origin[s.index] : undefined);
          const at = time.toFixed(1);
          if (at === shownAt) return;
          shownAt = at;
          setProgress(name, () => `${t('viz_prog_sim')} ${at} / ${tl.total.toFixed(1)} s`, tl.total > 0 ? time / tl.total : 1);
        },
        onDone: () => {
          markRunning(name, undefined);
          setProgress(name, later('viz_log_sim_done'), 1, 'good');
          app.jsLog('viz_log_sim_done');
          if (sim && sim.id === id) sim = null;
        },
      });
    });
    sim = { id, name, stop: null };
  }

  // Marks the entry being played; the entries that already show it are left
  // alone, so that a frame of the view changes no style.
  function markRunning(name, entry) {
    const node = entry === undefined ? null
      : list.querySelector(`[data-motion="${CSS.escape(name)}"] .entry[data-entry="${entry}"]`);
    for (const other of list.querySelectorAll('.entry.running')) if (other !== node) other.classList.remove('running');
    if (node && !node.classList.contains('running')) node.classList.add('running');
  }

  function runOnRobot(name) {
    const motion = motionByName(name);
    if (!motion) return;
    const conv = convert(motion);
    if (!conv) return;
    const key = JSON.stringify(conv.waypoints);
    const checked = lastSim.get(name);
    const paths = checked && checked.key === key ? linearPathsOf(checked.segments) : {};
    const payload = { waypoints: conv.waypoints, loop: Boolean(motion.loop) };
    if (Object.keys(paths).length) payload.linear_paths = paths;
    if (sim && sim.stop) sim.stop();
    sim = null;
    run = { name, waypoints: conv.waypoints, origin: conv.origin, segments: checked && checked.key === key ? checked.segments : null };
    app.send('run_motion', payload);
  }

  // The model follows a run: the move to the start is eased over the time
  // the arm takes for it (the simulation started wherever the model stood,
  // so its first segment says nothing of the arm's way there); each later
  // waypoint's move is played from the simulation's segments when the run
  // was simulated, else eased over.
  function followWaypoint(index, eta) {
    if (!run) return;
    const wp = run.waypoints[index];
    if (!wp) return;
    const segs = index > 0 && run.segments ? run.segments.filter((s) => s.index === index) : [];
    if (segs.length) app.model.play(buildTimeline(segs, app.model.joints()));
    else app.model.animateTo(wp.joints_deg, eta > 0 ? eta : 1.0);
  }

  function onExecProgress(m) {
    if (m.source !== 'motion' && m.source !== 'move_to') return;
    const name = m.source === 'motion' && run ? run.name : null;
    let text = '';
    let cls = '';
    if (m.state === 'running') {
      if (m.message === 'goto_start') {
        text = later('viz_motion_goto_start');
        if (m.source === 'move_to') app.model.animateTo(app.lastMoveTo || app.model.joints(), Number(m.eta_s) || 0);
        else followWaypoint(0, Number(m.eta_s) || 0);
      } else if (typeof m.message === 'string' && m.message.startsWith('loop ')) {
        text = later('viz_motion_cycles', { n: m.message.slice(5) });
      } else if (m.index >= 0) {
        text = () => `${m.index + 1}/${m.total} ${t(m.message === 'linear' ? 'viz_wp_linear' : 'viz_wp_joint')}`;
        if (m.source === 'motion') {
          markRunning(name, run && run.origin[m.index]);
          if (m.index > 0 || (run && run.waypoints[0] && run.waypoints[0].motion === 'linear')) followWaypoint(m.index, 0);
        }
      } else text = later('viz_state_running');
    } else if (m.state === 'finished') {
      text = later('viz_state_idle'); cls = 'good';
    } else if (m.state === 'stopped') {
      text = later('viz_prog_stop'); cls = 'warn';
    } else if (m.state === 'error') {
      text = m.message === 'busy' ? later('viz_busy') : String(m.message ?? '');
      cls = 'bad';
      if (m.index === -1 && m.total === 0) app.toasts.show({ level: 'error', message: text });
    }
    if (m.state !== 'running') {
      app.jsLog('viz_log_exec_state_msg', { state: m.state, msg: String(m.message ?? '') });
      if (name) markRunning(name, undefined);
    }
    app.status(text);
    if (name) setProgress(name, text, m.state === 'running' && m.total > 0 && m.index >= 0 ? (m.index + 1) / m.total : undefined, cls);
  }

  function onCalcProgress(m) {
    if (!sim || m.req_id !== sim.id) return;
    setProgress(sim.name, later('viz_motion_checking_seg', { i: (m.index ?? 0) + 1, n: m.total ?? 0 }), Number(m.k) || 0);
  }

  function moveEntry(motion, k, d) {
    const e = motion.entries;
    const j = k + d;
    if (j < 0 || j >= e.length) return;
    [e[k], e[j]] = [e[j], e[k]];
    app.changed();
  }

  // What the panel shows is kept per motion and per entry (keyed by the
  // scene's own objects) and built again only where it changed, so an edit
  // costs what it changes and never targets × entries elements.
  const items = new Map(); // motion -> {node, sig, head, opts, add, prog, runBtn, rows: Map(entry -> row)}
  let texts = 0; // the language's generation: every text is shown anew when it changes
  app.i18n.onChange(() => { texts++; });
  const choices = createTargetChoices(app, list);

  // What a row shows: a move whose target only moved in the list (a target
  // before it deleted) keeps its row, with its choice's value put right.
  function rowSig(e) {
    if (isAction(e)) return `${texts}|${JSON.stringify(e)}|`;
    return `${texts}|${JSON.stringify({ ...e, target: null })}|${choices.label(e.target)}`;
  }

  function entryRow(motion, e) {
    const edit = (fn) => (v) => { fn(v); app.changed(); };
    const at = () => motion.entries.indexOf(e);
    const cells = [];
    if (!isAction(e)) {
      cells.push(choices.select(() => e.target, edit((v) => { e.target = Number(v); })));
      cells.push(select([['joint', t('viz_wp_joint')], ['linear', t('viz_wp_linear')]], e.motion, edit((v) => { e.motion = v; })));
      const speed = numberInput(e.speed, { step: 0.05, min: MIN_SPEED, max: MAX_SPEED, onChange: edit((v) => { e.speed = Math.min(MAX_SPEED, Math.max(MIN_SPEED, v)); }) });
      speed.title = e.motion === 'linear' ? t('viz_speed_linear_tip') : t('viz_speed_tip', { lo: MIN_SPEED, hi: MAX_SPEED });
      cells.push(el('span', { class: 'lbl', text: t('viz_wp_speed') }), speed);
      if (e.motion === 'linear') {
        cells.push(numberInput(e.step_size_mm ?? 4, { step: 0.5, min: 0.5, onChange: edit((v) => { if (v > 0) e.step_size_mm = v; }) }),
          el('span', { class: 'lbl', text: 'mm' }));
      }
    } else if (e.type === 'wait') {
      cells.push(el('span', { class: 'lbl', text: t('viz_act_wait') }),
        numberInput(e.seconds, { step: 0.1, min: 0, max: 600, onChange: edit((v) => { e.seconds = Math.min(600, Math.max(0, v)); }) }), 's');
    } else if (e.type === 'gripper') {
      cells.push(el('span', { class: 'lbl', text: t('viz_act_gripper') }),
        numberInput(e.angle_deg, { step: 1, min: 0, max: 110, onChange: edit((v) => { e.angle_deg = Math.min(110, Math.max(0, v)); }) }), '°');
    } else if (e.type === 'vacuum') {
      cells.push(el('span', { class: 'lbl', text: t('viz_act_vacuum') }),
        select([['on', t('viz_vacuum_on')], ['off', t('viz_vacuum_off')]], e.state, edit((v) => { e.state = v; })));
    }
    const no = el('span', { class: 'entry-no' });
    const node = el('div', { class: 'entry' }, no, cells,
      el('span', { class: 'entry-tools' },
        button('↑', () => moveEntry(motion, at(), -1), 'small'),
        button('↓', () => moveEntry(motion, at(), 1), 'small'),
        button('×', () => {
          const k = at();
          if (k < 0) return;
          motion.entries.splice(k, 1);
          while (motion.entries.length && isAction(motion.entries[0])) motion.entries.shift();
          if (!motion.entries.length) app.doc.motions.splice(app.doc.motions.indexOf(motion), 1);
          app.changed();
        }, 'small danger')));
    return { node, no, sig: rowSig(e), k: -1, mark: '', choice: isAction(e) ? null : cells[0], target: e.target };
  }

  // The rows of the entries, in order, between the options and the add row;
  // a row is built again only when its entry, its target's name or the
  // language changed, and renumbered in place when only its place did.
  function renderEntries(motion, rec) {
    const mark = marks.get(motion.name);
    const keep = new Set(motion.entries);
    for (const [e, row] of rec.rows) if (!keep.has(e)) { row.node.remove(); rec.rows.delete(e); }
    const rows = motion.entries.map((e) => {
      let row = rec.rows.get(e);
      if (row && row.sig === rowSig(e) && row.target !== e.target) {
        if (choices.retarget(row.choice, e.target)) row.target = e.target;
        else { row.node.remove(); row = null; }
      } else if (row && row.sig !== rowSig(e)) { row.node.remove(); row = null; }
      if (!row) { row = entryRow(motion, e); rec.rows.set(e, row); }
      return row;
    });
    let cursor = rec.opts.nextSibling;
    rows.forEach((row, k) => {
      if (row.k !== k) { row.k = k; row.no.textContent = String(k + 1); row.node.dataset.entry = String(k); }
      const cls = mark && mark.entry === k ? mark.cls : '';
      if (row.mark !== cls) {
        if (row.mark) row.node.classList.remove(row.mark);
        if (cls) row.node.classList.add(cls);
        row.mark = cls;
      }
      if (cursor === row.node) cursor = cursor.nextSibling;
      else rec.node.insertBefore(row.node, cursor);
    });
  }

  // The frame of a motion: its head, options, add row or folded line, and
  // progress line; built again when one of them changes.
  function motionFrame(motion, folded) {
    const name = nameField(app, motion, () => app.doc.motions);
    const loop = el('input', { type: 'checkbox', checked: Boolean(motion.loop) });
    loop.addEventListener('change', () => { motion.loop = loop.checked; app.changed(); });
    const syncReal = el('input', { type: 'checkbox', checked: Boolean(motion.sync_real) });
    syncReal.addEventListener('change', () => { motion.sync_real = syncReal.checked; app.changed(); });
    const runBtn = el('button', { type: 'button', class: 'small primary', text: t('viz_prog_run'), on: { click: () => runOnRobot(motion.name) } });
    const head = el('div', { class: 'row' },
      button(folded ? '▸' : '▾', () => {
        setItemFolded(app.prefs, 'motions', motion.name, !folded);
        app.savePrefs();
        render();
      }, 'fold'),
      name,
      el('button', { type: 'button', class: 'small', text: t('viz_prog_sim'), on: { click: () => simulate(motion.name) } }),
      runBtn,
      el('button', { type: 'button', class: 'small', text: t('viz_prog_stop'), on: { click: () => { if (sim && sim.stop) sim.stop(); sim = null; app.send('stop_execution'); } } }),
      el('button', { type: 'button', class: 'small danger', text: t('viz_delete'), on: { click: async () => {
        if (!(await confirmBox(app, t('viz_motion_del_confirm', { name: motion.name })))) return;
        app.doc.motions.splice(app.doc.motions.indexOf(motion), 1);
        app.changed();
      } } }));
    const node = el('div', { class: 'item motion', dataset: { motion: motion.name } }, head);
    let opts = null;
    if (!folded) {
      opts = el('div', { class: 'row opts' },
        el('label', { class: 'check' }, loop, el('span', { text: t('viz_ctx_run_loop') })),
        el('label', { class: 'check', title: t('viz_sync_robot_hint') }, syncReal, el('span', { text: t('viz_sync_robot') })));
      const add = (entry) => () => { motion.entries.push(entry()); app.changed(); };
      node.append(opts, el('div', { class: 'row add' },
        button(`+ ${t('viz_act_insert_target')}`, add(() => {
          const sel = app.targets.selected();
          return { type: 'move', target: sel >= 0 ? sel : 0, motion: 'joint', speed: 0.5 };
        }), 'small'),
        button(`+ ${t('viz_act_wait')}`, add(() => ({ type: 'wait', seconds: 1.0 })), 'small'),
        button(`+ ${t('viz_act_gripper')}`, add(() => ({ type: 'gripper', angle_deg: 0.0 })), 'small'),
        button(`+ ${t('viz_act_vacuum')}`, add(() => ({ type: 'vacuum', state: 'on' })), 'small')));
    } else {
      node.appendChild(el('div', { class: 'muted', text: t('viz_motion_folded_n', { n: motion.entries.length }) }));
    }
    const prog = el('div', { class: 'progress' });
    paintProgress(prog, progress.get(motion.name));
    node.appendChild(prog);
    return { node, opts, runBtn, rows: new Map() };
  }

  function motionItem(motion) {
    const folded = app.prefs.items.motions.includes(motion.name);
    const sig = JSON.stringify([texts, motion.name, folded, Boolean(motion.loop), Boolean(motion.sync_real),
      folded ? motion.entries.length : -1]);
    let rec = items.get(motion);
    if (!rec || rec.sig !== sig) {
      rec = { ...motionFrame(motion, folded), sig };
      items.set(motion, rec);
    }
    if (rec.opts) renderEntries(motion, rec);
    return rec;
  }

  function renderButtons() {
    const can = app.live.server_running && !app.live.executing && !app.live.estop;
    for (const b of runButtons) { b.disabled = !can; b.title = can ? '' : t(app.live.server_running ? 'viz_busy' : 'viz_run_need_server'); }
  }

  let empty = null;
  function render() {
    section.render();
    addBtn.textContent = t('viz_motion_add');
    choices.update();
    runButtons.length = 0;
    const motions = app.doc.motions;
    const keep = new Set(motions);
    for (const m of items.keys()) if (!keep.has(m)) items.delete(m);
    const nodes = motions.map((m) => { const rec = motionItem(m); runButtons.push(rec.runBtn); return rec.node; });
    if (!motions.length) {
      if (!empty || empty.texts !== texts) empty = { node: el('div', { class: 'empty', text: t('viz_motion_empty') }), texts };
      nodes.push(empty.node);
    }
    placeChildren(list, nodes);
    renderButtons();
  }

  return {
    render,
    renderButtons,
    simulate,
    run: runOnRobot,
    onExecProgress,
    onCalcProgress,
    forget() { lastSim.clear(); progress.clear(); marks.clear(); },
  };
}
