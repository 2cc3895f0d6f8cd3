// Teaching by hand: the drivers let go and the person moves the arm, either
// capturing single points (each becomes a target) or recording a path (it
// becomes a teach path of the scene), within a time limit. Teach paths play
// back on the arm at a chosen speed, once or in a loop, with their tool
// actions.
import { el, clear, button, numberInput, select } from './dom.js';
import { createSection, nameField } from './section.js';
import { uniqueName, teachFromRecorded, playRequest, decodePoints } from './scene_doc.js';
import { setItemFolded } from './prefs.js';
import { confirmBox } from './dialog.js';
import { shown } from './i18n.js';

export function createTeach(app, parent) {
  const { t, later } = app;
  const section = createSection(app, parent, 'teaches', 'viz_teach_title');
  const controls = el('div', { class: 'teach-controls' });
  const stateLine = el('div', { class: 'teach-state' });
  const list = el('div', { class: 'list' });
  section.body.append(controls, stateLine, list);
  let mode = 'point';
  let duration = 30;
  let state = { active: false, mode: null, remaining_s: 0, count: 0, over_joints: [] };
  let playing = null; // name of the teach path playing
  const playLine = new Map(); // teach path name -> its playback line (plain or following the language)

  function start() { app.send('start_teach', { mode, duration_s: duration }); }

  function onTeachState(m) {
    state = { active: m.active === true, mode: m.mode ?? null, remaining_s: Number(m.remaining_s) || 0,
              count: Number(m.count) || 0, over_joints: Array.isArray(m.over_joints) ? m.over_joints : [] };
    render();
  }

  function onTeachPoint(m) {
    if (!m.ok) {
      app.toasts.show({ level: 'warn', message: String(m.error ?? '') });
      app.jsLog('viz_log_teach_point_rejected', { err: String(m.error ?? '') });
      return;
    }
    app.targets.addTarget(m.joints_deg, m.tcp || null);
  }

  function onTeachRecorded(m) {
    if (!m.ok) {
      app.toasts.show({ level: 'warn', message: String(m.error ?? '') });
      app.jsLog('viz_log_teach_dropped', { err: String(m.error ?? '') });
      return;
    }
    const doc = app.doc;
    if (!Array.isArray(doc.teaches)) doc.teaches = [];
    const name = uniqueName('T', doc.teaches.map((x) => x.name));
    doc.teaches.push(teachFromRecorded(m, name));
    app.toasts.show({ level: 'success', message: later('viz_teach_recorded_hint', { name }) });
    app.jsLog('viz_log_teach_recorded', { name, n: (m.points || []).length, s: m.duration_s ?? '' });
    app.changed();
  }

  function onExecProgress(m) {
    if (m.source !== 'teach' || !playing) return;
    let text = '';
    if (m.state === 'running') {
      text = m.message === 'goto_start' ? later('viz_teach_goto_start')
        : () => `${m.index}/${m.total} · ${m.message ?? ''}${m.cycle > 1 ? ` · ${t('viz_teach_goto_cycle', { n: m.cycle })}` : ''}`;
    } else {
      text = m.state === 'finished' ? later('viz_state_idle') : (m.state === 'error' && m.message === 'busy' ? later('viz_busy') : String(m.message ?? ''));
      if (m.state === 'error' && m.index === -1 && m.total === 0) app.toasts.show({ level: 'error', message: text });
    }
    playLine.set(playing, text);
    const node = list.querySelector(`[data-teach="${CSS.escape(playing)}"] .progress`);
    if (node) node.textContent = shown(text);
    if (m.state !== 'running' && m.index === -1 && m.total === 0) playing = null;
  }

  function play(teachEntry) {
    playing = teachEntry.name;
    // The model starts where the recording starts.
    const rows = decodePoints(teachEntry.points);
    if (rows.length) app.model.animateTo(rows[0], 1.0);
    app.send('play_teach', playRequest(teachEntry, teachEntry.loop));
  }

  function item(entry) {
    const folded = app.prefs.items.teaches.includes(entry.name);
    const name = nameField(app, entry, () => app.doc.teaches);
    const loop = el('input', { type: 'checkbox', checked: entry.loop === true });
    loop.addEventListener('change', () => { entry.loop = loop.checked; app.changed(); });
    const node = el('div', { class: 'item teach', dataset: { teach: entry.name } },
      el('div', { class: 'row' },
        button(folded ? '▸' : '▾', () => { setItemFolded(app.prefs, 'teaches', entry.name, !folded); app.savePrefs(); render(); }, 'fold'),
        name,
        el('button', { type: 'button', class: 'small primary', text: t('viz_teach_play'), on: { click: () => play(entry) } }),
        el('button', { type: 'button', class: 'small', text: t('viz_teach_stop_play'), on: { click: () => app.send('stop_teach_play') } }),
        el('button', { type: 'button', class: 'small danger', text: t('viz_delete'), on: { click: async () => {
          if (!(await confirmBox(app, t('viz_teach_del_confirm', { name: entry.name })))) return;
          app.doc.teaches.splice(app.doc.teaches.indexOf(entry), 1);
          app.changed();
        } } })));
    if (!folded) {
      node.appendChild(el('div', { class: 'row opts' },
        el('span', { class: 'lbl', text: `${t('viz_teach_pts')}: ${(entry.points || []).length} · ${entry.hz} Hz` }),
        el('span', { class: 'lbl', text: t('viz_teach_speed') }),
        numberInput(entry.speed, { step: 0.05, min: 0.1, max: 1, onChange: (v) => { entry.speed = Math.min(1, Math.max(0.1, v)); app.changed(); } }),
        el('label', { class: 'check' }, loop, el('span', { text: t('viz_teach_loop') }))));
      if ((entry.actions || []).length) node.appendChild(el('div', { class: 'muted', text: t('viz_teach_folded_acts', { n: entry.actions.length }) }));
    }
    node.appendChild(el('div', { class: 'progress', text: shown(playLine.get(entry.name)) }));
    return node;
  }

  function render() {
    section.render();
    clear(controls);
    const active = state.active;
    const ready = app.live.server_running && !app.live.estop;
    const modeSel = select([['point', t('viz_teach_yield_point')], ['record', t('viz_teach_yield_record')]], mode, (v) => { mode = v; });
    modeSel.disabled = active;
    const dur = numberInput(duration, { step: 1, min: 1, max: 300, onChange: (v) => { duration = Math.min(300, Math.max(1, v)); } });
    dur.disabled = active;
    const startBtn = el('button', { type: 'button', class: active ? 'danger' : 'primary', text: t(active ? 'viz_teach_stop' : 'viz_teach_start'),
      disabled: !active && (!ready || app.live.executing), title: ready ? '' : t('viz_teach_need_server'),
      on: { click: () => (active ? app.send('stop_teach') : start()) } });
    controls.append(modeSel, el('span', { class: 'lbl', text: t('viz_teach_dur_label') }), dur, el('span', { class: 'lbl', text: t('viz_teach_dur_unit') }), startBtn);
    if (active && state.mode === 'point') {
      controls.append(button(t('viz_capture_record'), () => app.send('record_teach_point'), 'primary'));
    }
    stateLine.replaceChildren();
    if (active) {
      stateLine.append(el('span', { text: t('viz_teach_active', { remaining: state.remaining_s.toFixed(1), count: state.count }) }));
      for (const j of state.over_joints) stateLine.append(el('span', { class: 'bad', text: ` ${t('viz_teach_over_live', { j })}` }));
    }
    clear(list);
    const teaches = Array.isArray(app.doc.teaches) ? app.doc.teaches : [];
    list.appendChild(el('div', { class: 'subhead', text: t('viz_teach_section') }));
    if (!teaches.length) list.appendChild(el('div', { class: 'empty', text: t('viz_teach_empty') }));
    for (const entry of teaches) list.appendChild(item(entry));
  }

  return { render, onTeachState, onTeachPoint, onTeachRecorded, onExecProgress, state: () => state };
}
