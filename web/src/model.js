// The drawn arm: the model of the robot description, its ghost (the answer
// of the inverse kinematics while a target is dragged), the tool on its
// flange, the joint jog panel, and the model following the real arm's state
// and simulated or run motions.
import * as THREE from 'three';
import { buildArm, buildTool } from './robot_model.js';
import { rampFraction, sampleTimeline } from './segments.js';
import { el, fmt, button } from './dom.js';
import { createSection } from './section.js';

// Materials like the arm's and the ghost's, for compiling their shaders
// ahead of the first frame.
export function warmUpMaterials() {
  return [new THREE.MeshStandardMaterial({ metalness: 0.1, roughness: 0.6 }),
          new THREE.MeshStandardMaterial({ metalness: 0.1, roughness: 0.6, transparent: true, opacity: 0.35, depthWrite: false })];
}

const DEFAULT_RANGES = [[0, 340], [0, 180], [0, 163], [0, 335], [0, 220], [0, 335]];

export function createModel(app) {
  const { viewer, t, later } = app;
  let arm = null;
  let ghost = null;
  let joints = null;
  let flangeTcp = null;
  let colliding = [];
  let stopAnimation = null;
  const tools = { kind: null, model: null, ghostModel: null, descs: {}, angle: 0, vacuum: false, yaw: 0 };

  const section = createSection(app, document.getElementById('side'), null, 'viz_joint_jog');
  const sliders = [];
  const values = [];
  const poseLine = el('div', { class: 'pose-line mono' });
  const jogRows = el('div', { class: 'jog' });
  const readBtn = button('', () => readRobot());
  const homeBtn = button('', () => { const d = defaultPosition(); if (d) { stop(); setJoints(d); } });
  section.body.append(jogRows, el('div', { class: 'row' }, readBtn, homeBtn), poseLine);

  function ranges() {
    const r = app.robot && Array.isArray(app.robot.joint_ranges_deg) ? app.robot.joint_ranges_deg : DEFAULT_RANGES;
    return r.length === 6 ? r : DEFAULT_RANGES;
  }
  function defaultPosition() {
    const d = app.robot && app.robot.default_position_deg;
    return Array.isArray(d) && d.length === 6 ? d.slice() : null;
  }

  function buildJog() {
    jogRows.replaceChildren();
    sliders.length = 0;
    values.length = 0;
    ranges().forEach(([lo, hi], i) => {
      const s = el('input', { type: 'range', min: lo, max: hi, step: 0.1, value: joints ? joints[i] : lo });
      const v = el('span', { class: 'jog-val mono' });
      s.addEventListener('input', () => {
        stop();
        const next = (joints || defaultPosition() || ranges().map(([a]) => a)).slice();
        next[i] = Number(s.value);
        setJoints(next);
      });
      sliders.push(s);
      values.push(v);
      jogRows.appendChild(el('label', { class: 'jog-row' }, el('span', { class: 'jog-name', text: `J${i + 1}` }), s, v));
    });
  }

  // The jog panel and the pose line show the joints at most ten times a
  // second while the model animates: the view's frames matter more than the
  // numbers. True when it showed them.
  let shownAt = 0;
  function showJoints(force = true) {
    if (!joints) return false;
    const now = performance.now();
    if (!force && now - shownAt < 100) return false;
    shownAt = now;
    joints.forEach((v, i) => {
      if (sliders[i] && document.activeElement !== sliders[i]) sliders[i].value = String(v);
      if (values[i]) values[i].textContent = fmt(v, 1);
    });
    return true;
  }

  function showPose() {
    const p = flangeTcp;
    poseLine.textContent = p
      ? `${t('viz_pose_flange')}: ${p.xyz_mm.map((v) => fmt(v, 1)).join(', ')} mm · ${p.euler_xyz_deg.map((v) => fmt(v, 1)).join(', ')}°`
      : '';
    poseLine.classList.toggle('collide', colliding.length > 0);
    if (colliding.length) poseLine.textContent += ` · ${t('viz_ik_collide')}: ${colliding.join(', ')}`;
  }

  // Asks the host for the flange pose of the drawn joints, and with
  // `collision` for the links in self-collision too; a later ask makes an
  // earlier answer stale.
  function askPose(collision) {
    app.ask('compute_fk', { joints_deg: joints, check_collision: collision }, (m, info) => {
      if (info.stale || !m.ok) return;
      flangeTcp = m.tcp;
      if (collision) {
        colliding = Array.isArray(m.collision_links) ? m.collision_links : [];
        if (arm) arm.highlight(colliding);
      }
      showPose();
      viewer && viewer.request();
    }, 'jog');
  }

  // Sets the drawn joints; asks the host for the tool pose and the links in
  // self-collision unless the caller has them. Without `fk` (a frame of an
  // animation) the pose line still follows, at the jog panel's pace.
  function setJoints(deg, { fk = true, tcp = null } = {}) {
    if (!Array.isArray(deg) || deg.length !== 6) return;
    joints = deg.map(Number);
    if (arm) arm.setJoints(joints);
    const shown = showJoints(fk);
    if (tcp) { flangeTcp = tcp; showPose(); }
    if (fk) askPose(true);
    else if (shown && !tcp) askPose(false);
    viewer && viewer.request();
  }

  function stop() {
    if (stopAnimation) { stopAnimation(); stopAnimation = null; }
  }

  // Moves the model to `target` in `duration` seconds with soft ends.
  function animateTo(target, duration) {
    stop();
    if (!viewer || !joints || !(duration > 0)) { setJoints(target); return; }
    const from = joints.slice();
    let time = 0;
    const ramp = duration * 0.25;
    const tick = (dt) => {
      time += dt;
      const f = rampFraction(time, duration, ramp);
      setJoints(from.map((a, j) => a + (target[j] - a) * f), { fk: time >= duration });
      if (time >= duration) { stopAnimation = null; return false; }
      return true;
    };
    stopAnimation = viewer.animate(tick);
  }

  // Plays a simulation timeline; onTick gets each sample, onDone the end.
  function play(timeline, { onTick, onDone } = {}) {
    stop();
    if (!viewer) { onDone && onDone(); return; }
    let time = 0;
    const tick = (dt) => {
      time += dt;
      const s = sampleTimeline(timeline, time);
      if (s.joints) setJoints(s.joints, { fk: s.done });
      if (s.servo !== null) setToolAngle(s.servo, false);
      if (s.vacuum !== null) setVacuum(s.vacuum, false);
      onTick && onTick(s, time);
      if (s.done) { stopAnimation = null; onDone && onDone(); return false; }
      return true;
    };
    stopAnimation = viewer.animate(tick);
    const cancel = stopAnimation;
    return () => { if (stopAnimation === cancel) stop(); };
  }

  function readRobot() {
    app.ask('read_robot_pose', {}, (m) => {
      if (m.ok && Array.isArray(m.joints_deg)) {
        stop();
        setJoints(m.joints_deg);
        app.jsLog('viz_log_read_pose', { joints: JSON.stringify(m.joints_deg) });
      } else {
        app.toasts.show({ level: 'warn', message: later('viz_read_failed'), sub: m.error ? String(m.error) : undefined });
        app.jsLog('viz_log_read_pose_failed', { err: String(m.error) });
      }
    });
  }

  // The ghost: the arm at an IK answer; null hides it.
  function showGhost(deg, links) {
    if (!ghost) return;
    ghost.root.visible = Array.isArray(deg);
    if (Array.isArray(deg)) ghost.setJoints(deg);
    ghost.highlight(links || []);
    if (tools.ghostModel) tools.ghostModel.root.visible = Array.isArray(deg);
    viewer && viewer.request();
  }

  function setRobot(desc) {
    if (!viewer) { buildJog(); return; }
    if (arm) viewer.scene.remove(arm.root);
    if (ghost) viewer.scene.remove(ghost.root);
    const onError = (mesh, err) => app.send('js_log', `mesh ${mesh}: ${err && err.message ? err.message : err}`);
    arm = buildArm(desc, { onError });
    ghost = buildArm(desc, { ghost: true, onError });
    arm.root.name = 'arm';
    ghost.root.name = 'ghost';
    ghost.root.visible = false;
    viewer.scene.add(arm.root, ghost.root);
    arm.ready.then(() => {
      if (!app.meshesReady) {
        viewer.fitTo(arm.root);
        app.timing.meshes = performance.now();
        viewer.afterFrame(() => { app.timing.firstArmFrame = performance.now(); });
      }
      app.meshesReady = true;
      viewer.request();
    });
    ghost.ready.then(() => viewer.request());
    buildJog();
    setJoints(joints || defaultPosition() || ranges().map(([a, b]) => (a + b) / 2));
    if (tools.kind) mountTool(tools.kind);
  }

  // The tool on the flange (and a copy on the ghost's flange).
  function mountTool(kind) {
    for (const key of ['model', 'ghostModel']) {
      const m = tools[key];
      if (m && m.root.parent) m.root.parent.remove(m.root);
      tools[key] = null;
    }
    tools.kind = kind;
    const desc = kind ? tools.descs[kind] : null;
    if (!desc || !arm) { viewer && viewer.request(); return; }
    tools.model = buildTool(desc, { kind });
    tools.ghostModel = buildTool(desc, { kind, ghost: true });
    arm.flange.add(tools.model.root);
    ghost.flange.add(tools.ghostModel.root);
    tools.ghostModel.root.visible = ghost.root.visible;
    for (const m of [tools.model, tools.ghostModel]) {
      m.setMountYaw(kind === 'gripper' ? tools.yaw : 0);
      m.setDrive(kind === 'gripper' ? tools.angle : 0);
      m.ready.then(() => viewer.request());
    }
    tools.model.setActive(kind === 'suction' && tools.vacuum);
    viewer.request();
  }

  function setToolAngle(deg, store = true) {
    tools.angle = Number(deg) || 0;
    if (tools.kind === 'gripper') for (const m of [tools.model, tools.ghostModel]) m && m.setDrive(tools.angle);
    if (store) app.onToolChanged && app.onToolChanged();
    viewer && viewer.request();
  }
  function setVacuum(on, store = true) {
    tools.vacuum = Boolean(on);
    if (tools.kind === 'suction' && tools.model) tools.model.setActive(tools.vacuum);
    if (store) app.onToolChanged && app.onToolChanged();
    viewer && viewer.request();
  }

  function onState(m) {
    app.live = {
      server_running: m.server_running === true,
      executing: m.executing === true,
      estop: m.estop === true,
    };
    if (Array.isArray(m.joints_deg) && m.joints_deg.length === 6) {
      stop();
      setJoints(m.joints_deg, { fk: !m.tcp, tcp: m.tcp || null });
    } else if (m.motion && Array.isArray(m.motion.target_joints_deg)) {
      animateTo(m.motion.target_joints_deg.map(Number), Number(m.motion.duration_s) || 0);
    }
  }

  return {
    setRobot,
    setJoints,
    joints: () => (joints ? joints.slice() : null),
    animateTo,
    play,
    stop,
    showGhost,
    onState,
    tools,
    loadTool(kind, desc, yaw) { tools.descs[kind] = desc; if (kind === 'gripper' && typeof yaw === 'number') tools.yaw = yaw; },
    mountTool,
    setToolAngle,
    setVacuum,
    setMountYaw(deg) { tools.yaw = Number(deg) || 0; if (tools.kind === 'gripper') mountTool('gripper'); },
    showBracket(on) { tools.model && tools.model.showBracket(on); viewer && viewer.request(); },
    arm: () => arm,
    ghost: () => ghost,
    render() {
      section.render();
      readBtn.textContent = t('viz_read_robot');
      readBtn.disabled = !app.live.server_running || app.live.executing;
      homeBtn.textContent = t('viz_joint_home');
      showPose();
    },
  };
}
