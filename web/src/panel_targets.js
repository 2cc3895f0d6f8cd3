// Targets: added at the model's pose, edited by position and Euler angles
// or by dragging the handle in the view; the inverse kinematics answer shows
// as the ghost arm while dragging, or as the reason there is none (no
// solution, a joint jump, self-collision with the links named).
import { el, button, numberInput, fmt, placeChildren } from './dom.js';
import { createSection } from './section.js';
import { uniqueName, deleteTarget, motionsUsing } from './scene_doc.js';
import { makeMarker, createMarkerField, setPose, poseOf } from './viewer.js';
import { confirmBox } from './dialog.js';
import { shown } from './i18n.js';

export function ikErrorText(t, m) {
  switch (m.error) {
    case 'no_dll': return t('viz_err_no_dll');
    case 'no_solution': return t('viz_ik_fail');
    case 'discontinuity': return t('viz_ik_jump');
    case 'self_collision': {
      const links = m.collision_links || (m.detail && m.detail.links) || [];
      return `${t('viz_ik_collide')}${links.length ? `: ${links.join(', ')}` : ''}`;
    }
    default: return `${t('viz_ik_fail')}${m.error ? ` (${m.error})` : ''}`;
  }
}

// The six numbers of a tool pose (null without one), and whether a kept
// copy still matches a pose.
function poseValues(p) {
  return p ? [...p.xyz_mm, ...p.euler_xyz_deg] : null;
}
function sameValues(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  for (let k = 0; k < a.length; k++) if (!Object.is(a[k], b[k])) return false;
  return true;
}
function samePose(kept, p) {
  if (!p || !kept) return !p && !kept;
  const { xyz_mm: x, euler_xyz_deg: e } = p;
  return x.length === 3 && e.length === 3 && Object.is(kept[0], x[0]) && Object.is(kept[1], x[1]) &&
    Object.is(kept[2], x[2]) && Object.is(kept[3], e[0]) && Object.is(kept[4], e[1]) && Object.is(kept[5], e[2]);
}

export function createTargets(app, parent) {
  const { t, later, viewer } = app;
  const section = createSection(app, parent, 'targets', 'viz_targets_title');
  const addBtn = button('', () => addTarget());
  // The drag handle moves or turns the selected target.
  const modeBtn = button('', () => {
    if (!viewer) return;
    viewer.gizmo.setMode(viewer.gizmo.getMode() === 'translate' ? 'rotate' : 'translate');
    render();
  }, 'small');
  section.tools.append(modeBtn, addBtn);
  const list = el('div', { class: 'list' });
  const ikLine = el('div', { class: 'ik-line' });
  section.body.append(list, ikLine);
  let selected = -1;
  let ik = { state: 'idle', text: '' }; // text: plain or following the language

  function setIk(state, text) {
    ik = { state, text };
    ikLine.textContent = shown(text) || t(state === 'ok' ? 'viz_ik_ok' : 'viz_ik_idle');
    ikLine.className = `ik-line ik-${state}`;
  }

  function addTarget(joints, tcp) {
    const j = joints || app.model.joints();
    if (!j) return;
    const push = (pose) => {
      const doc = app.doc;
      doc.targets.push({ name: uniqueName('P', doc.targets.map((x) => x.name)), joints_deg: j.map((v) => Math.round(v * 1000) / 1000), tcp: pose || null });
      selected = doc.targets.length - 1;
      app.changed();
    };
    if (tcp) { push(tcp); return; }
    app.ask('compute_fk', { joints_deg: j, check_collision: false, keep: true }, (m) => push(m.ok ? m.tcp : null));
  }

  // Solves the pose of target i; `final` keeps the request from being
  // dropped and stores a solution in the target.
  function solve(i, pose, final) {
    const target = app.doc.targets[i];
    if (!target) return;
    app.ask('solve_ik', {
      xyz_mm: pose.xyz_mm, euler_xyz_deg: pose.euler_xyz_deg, seed_joints_deg: target.joints_deg,
      check_collision: true, check_continuity: false, ...(final ? { keep: true } : {}),
    }, (m, info) => {
      if (info.stale && !final) return;
      if (m.ok) {
        setIk('ok', later('viz_ik_ok'));
        app.model.showGhost(m.joints_deg, []);
        if (final) {
          target.joints_deg = m.joints_deg.slice();
          target.tcp = m.tcp || pose;
          app.changed();
        }
      } else {
        const text = () => ikErrorText(t, m);
        setIk('fail', text);
        app.model.showGhost(m.error === 'self_collision' && Array.isArray(m.joints_deg) ? m.joints_deg : null, m.collision_links);
        if (final) {
          app.toasts.show({ level: 'warn', message: text, id: 'ik' });
          // The target stays where it was, and so do its fields and marker.
          const rec = rows.get(target);
          if (rec) rec.pose = undefined;
          render();
          syncMarkers(true);
        }
      }
    }, final ? null : 'drag');
  }

  if (viewer) {
    viewer.gizmo.addEventListener('objectChange', () => {
      if (selected < 0) return;
      solve(selected, poseOf(viewer.gizmo.object), false);
    });
    viewer.gizmo.addEventListener('dragging-changed', (e) => {
      if (!e.value && selected >= 0 && viewer.gizmo.object) {
        solve(selected, poseOf(viewer.gizmo.object), true);
      }
    });
  }

  // A click on a marker (not the end of a camera drag) selects its target.
  if (viewer) {
    let down = null;
    const canvas = viewer.renderer.domElement;
    canvas.addEventListener('pointerdown', (e) => { down = { x: e.clientX, y: e.clientY }; });
    canvas.addEventListener('pointerup', (e) => {
      if (!down || Math.hypot(e.clientX - down.x, e.clientY - down.y) > 4 || viewer.gizmo.dragging) return;
      const hit = viewer.pick(e, viewer.markers);
      const i = !hit ? -1 : hit.object === field.root ? field.target[hit.instanceId] ?? -1
        : /^target:\d+$/.test(hit.object.name) ? Number(hit.object.name.slice(7)) : -1;
      if (i >= 0 && i !== selected) select(i);
    });
  }

  // The markers of the targets with a tool pose: the selected one a marker
  // of its own, which the drag handle moves; the others the slots of one
  // field, in the targets' order, each placed again only when its target or
  // that target's pose changed.
  const field = viewer ? createMarkerField() : null;
  if (viewer) viewer.markers.add(field.root);
  const slots = []; // slot -> {target, pose}
  let chosen = null; // {target, marker}
  // Draws the view again only when a marker changed; `force` after a drag
  // that was refused, whose handle must return to its target.
  function syncMarkers(force = false) {
    if (!viewer) return;
    let handle = null;
    let changed = force;
    let k = 0;
    app.doc.targets.forEach((target, i) => {
      if (!target.tcp) return;
      if (i === selected) {
        if (!chosen || chosen.target !== target) {
          if (chosen) viewer.markers.remove(chosen.marker);
          chosen = { target, marker: makeMarker(true), pose: null };
          viewer.markers.add(chosen.marker);
        }
        chosen.marker.name = `target:${i}`;
        if (force || !samePose(chosen.pose, target.tcp)) {
          setPose(chosen.marker, target.tcp);
          chosen.pose = poseValues(target.tcp);
          changed = true;
        }
        handle = chosen.marker;
        return;
      }
      const slot = slots[k];
      if (!slot || slot.target !== target || !samePose(slot.pose, target.tcp)) {
        field.place(k, i, target.tcp);
        slots[k] = { target, pose: poseValues(target.tcp) };
        changed = true;
      } else field.target[k] = i;
      k++;
    });
    if (slots.length !== k) changed = true;
    slots.length = k;
    field.show(k);
    if (!handle && chosen) { viewer.markers.remove(chosen.marker); chosen = null; changed = true; }
    if (viewer.gizmo.object !== handle) {
      viewer.gizmo.detach();
      if (handle) viewer.gizmo.attach(handle);
      changed = true;
    }
    if (changed) viewer.request();
  }

  function select(i) {
    selected = selected === i ? -1 : i;
    const target = app.doc.targets[selected];
    app.model.showGhost(target ? target.joints_deg : null, []);
    render();
  }

  async function remove(i) {
    const doc = app.doc;
    const name = doc.targets[i].name;
    const refs = motionsUsing(doc, i);
    const text = refs.length ? t('viz_target_del_refs', { name, motions: refs.join(', '), n: refs.length }) : t('viz_target_del_confirm', { name });
    if (!(await confirmBox(app, text))) return;
    deleteTarget(doc, i);
    if (selected === i) { selected = -1; app.model.showGhost(null); } else if (selected > i) selected--;
    app.changed();
  }

  // One row per target in view, kept while its target is (keyed by the
  // scene's own object): a render touches a row only where what it shows
  // changed, so an edit of one target costs one row.
  const rows = new Map(); // target -> row
  let texts = 0; // the language's generation
  app.i18n.onChange(() => { texts++; });

  function makeRow(target) {
    const rec = { target, index: -1, selected: null, texts: -1, name: null, joints: null, pose: undefined };
    const inputs = [];
    const onPose = () => {
      const vals = inputs.map((x) => Number(x.value));
      if (vals.some((v) => !Number.isFinite(v))) return;
      solve(rec.index, { xyz_mm: vals.slice(0, 3), euler_xyz_deg: vals.slice(3) }, true);
    };
    const poseRow = el('div', { class: 'pose-edit' });
    ['X', 'Y', 'Z', 'A', 'B', 'C'].forEach((label, k) => {
      const input = numberInput(null, { step: k < 3 ? 1 : 0.5, onChange: onPose });
      inputs.push(input);
      poseRow.append(el('label', { class: 'pose-field' }, el('span', { text: label }), input));
    });
    const name = el('input', { type: 'text', class: 'name', maxlength: 64 });
    name.addEventListener('change', () => {
      const v = name.value.trim();
      if (v) { target.name = v; app.changed(); } else name.value = target.name;
    });
    const pick = button('', () => select(rec.index), 'pick');
    const moveHere = el('button', { type: 'button', class: 'small',
      on: { click: () => { app.lastMoveTo = target.joints_deg.slice(); app.send('move_to', { joints_deg: target.joints_deg }); } } });
    const del = el('button', { type: 'button', class: 'small danger', on: { click: () => remove(rec.index) } });
    const joints = el('div', { class: 'joints mono' });
    rec.node = el('div', { class: 'item target' }, el('div', { class: 'row' }, pick, name, moveHere, del), joints, poseRow);
    rec.parts = { inputs, name, pick, moveHere, del, joints };
    return rec;
  }

  function updateRow(rec, i) {
    const { target, parts } = rec;
    if (rec.index !== i) { rec.index = i; rec.node.dataset.index = String(i); }
    const sel = i === selected;
    if (rec.selected !== sel) {
      rec.selected = sel;
      rec.node.classList.toggle('selected', sel);
      parts.pick.textContent = sel ? '◉' : '○';
    }
    if (rec.texts !== texts) {
      rec.texts = texts;
      parts.moveHere.textContent = t('viz_move_here');
      parts.del.textContent = t('viz_delete');
    }
    if (rec.name !== target.name) { rec.name = target.name; parts.name.value = target.name; }
    const j = target.joints_deg;
    if (!rec.joints || !sameValues(rec.joints, j)) {
      rec.joints = j.slice();
      parts.joints.textContent = j.map((v) => fmt(v, 1)).join('  ');
    }
    const pose = target.tcp;
    if (rec.pose === undefined || !samePose(rec.pose, pose)) {
      rec.pose = poseValues(pose);
      parts.inputs.forEach((input, k) => {
        input.value = pose ? fmt(k < 3 ? pose.xyz_mm[k] : pose.euler_xyz_deg[k - 3]) : fmt(null);
        input.disabled = !pose;
      });
    }
  }

  // Only the rows in view (and a few on either side) are in the page: the
  // rows above and below are the list's padding, at the height of a row, so
  // the list and its scroll bar are those of every row, and a scene of
  // thousands of targets holds tens of rows. The side panel scrolls them in.
  const scroller = parent;
  const GAP = 5; // between rows (style.css: .list > * + *)
  const SPARE = 8; // rows built beyond each edge of the view
  let pitch = 0; // a row's height and the gap after it, once measured
  function windowOf(n) {
    if (!pitch || section.body.hidden) return [0, Math.min(n, 40)];
    const top = list.getBoundingClientRect().top - scroller.getBoundingClientRect().top;
    const first = Math.floor(-top / pitch) - SPARE;
    const last = Math.ceil((scroller.clientHeight - top) / pitch) + SPARE;
    return [Math.max(0, Math.min(n, first)), Math.max(0, Math.min(n, last))];
  }

  function renderRows() {
    const targets = app.doc.targets;
    const [a, b] = windowOf(targets.length);
    const nodes = [];
    for (let i = a; i < b; i++) {
      const target = targets[i];
      let rec = rows.get(target);
      if (!rec) { rec = makeRow(target); rows.set(target, rec); }
      updateRow(rec, i);
      nodes.push(rec.node);
    }
    if (!targets.length) {
      if (!empty || empty.texts !== texts) empty = { node: el('div', { class: 'empty', text: t('viz_targets_empty') }), texts };
      nodes.push(empty.node);
    }
    placeChildren(list, nodes);
    list.dataset.count = String(targets.length);
    if (!pitch && nodes.length && targets.length) {
      const h = nodes[0].getBoundingClientRect().height;
      if (h > 0) { pitch = h + GAP; return renderRows(); }
    }
    list.style.paddingTop = a > 0 ? `${a * pitch}px` : '';
    list.style.paddingBottom = b < targets.length ? `${(targets.length - b) * pitch}px` : '';
    return null;
  }
  let scrollQueued = false;
  const onScroll = () => {
    if (scrollQueued) return;
    scrollQueued = true;
    requestAnimationFrame(() => { scrollQueued = false; renderRows(); });
  };
  scroller.addEventListener('scroll', onScroll, { passive: true });
  // A change of the panel's size (or the section unfolded) measures a row again.
  if (typeof ResizeObserver !== 'undefined') {
    const resized = new ResizeObserver(() => { pitch = 0; onScroll(); });
    resized.observe(scroller);
    resized.observe(section.body);
  }

  let empty = null;
  function render() {
    section.render();
    addBtn.textContent = t('viz_add_target');
    modeBtn.textContent = t(viewer && viewer.gizmo.getMode() === 'rotate' ? 'viz_mode_rotate' : 'viz_mode_translate');
    modeBtn.title = t('viz_gizmo_title');
    const doc = app.doc;
    if (selected >= doc.targets.length) selected = -1;
    const keep = new Set(doc.targets);
    for (const target of rows.keys()) if (!keep.has(target)) rows.delete(target);
    renderRows();
    setIk(ik.state, ik.state === 'idle' ? '' : ik.text);
    syncMarkers();
    fillMissingPoses();
  }

  // Answers that arrive together are shown by one render.
  let renderQueued = false;
  function renderSoon() {
    if (renderQueued) return;
    renderQueued = true;
    requestAnimationFrame(() => { renderQueued = false; render(); });
  }

  // A target read from a file may come without its pose: the host's forward
  // kinematics gives it, once per target, so its fields and marker show.
  const asked = new WeakSet();
  function fillMissingPoses() {
    for (const target of app.doc.targets) {
      const j = target.joints_deg;
      if (target.tcp || asked.has(target) || !Array.isArray(j) || j.length !== 6 || !j.every(Number.isFinite)) continue;
      asked.add(target);
      app.ask('compute_fk', { joints_deg: j, check_collision: false, keep: true }, (m) => {
        if (!m.ok || !m.tcp || target.tcp || !app.doc.targets.includes(target)) return;
        target.tcp = m.tcp;
        renderSoon();
      });
    }
  }

  return {
    render,
    addTarget,
    selected: () => selected,
    select(i) { selected = i; render(); },
    solve,
  };
}
