// The scene document the page edits (targets, motions, tools, teach
// recordings, the model's pose) and the conversions the page needs around
// it: a motion's entries into the waypoints the host simulates and runs, a
// finished recording into a teach entry, a teach entry into a play request.
// Keys the page does not know are kept as they are.

export const FORMAT = 'quorvel1-robot';
export const VERSION = 1;
export const MIN_SPEED = 0.05;
export const MAX_SPEED = 1.0;

function pad(n) { return String(n).padStart(2, '0'); }

export function localTimestamp(d = new Date()) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T` +
         `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export function newScene(name = 'scene', now = new Date()) {
  return { format: FORMAT, version: VERSION, name, created: localTimestamp(now),
           targets: [], motions: [] };
}

export function hasContent(doc) {
  if (!doc) return false;
  return (doc.targets || []).length > 0 || (doc.motions || []).length > 0 ||
         (doc.teaches || []).length > 0;
}

// The first of base1, base2, ... that no element of `taken` uses.
export function uniqueName(base, taken) {
  const used = new Set(taken);
  for (let i = 1; ; i++) {
    const name = `${base}${i}`;
    if (!used.has(name)) return name;
  }
}

export const isAction = (e) => e && (e.type === 'wait' || e.type === 'gripper' || e.type === 'vacuum');

// Removes target i and every move to it; the moves to later targets are
// renumbered, actions left leading a motion are dropped, and motions left
// empty are removed. Returns the names of the motions that were removed.
export function deleteTarget(doc, i) {
  doc.targets.splice(i, 1);
  const removed = [];
  doc.motions = doc.motions.filter((m) => {
    const entries = [];
    for (const e of m.entries || []) {
      if (isAction(e)) { entries.push(e); continue; }
      if (e.target === i) continue;
      // Renumbered in place: the panels keep the rows of the moves they show.
      if (e.target > i) e.target -= 1;
      entries.push(e);
    }
    while (entries.length && isAction(entries[0])) entries.shift();
    m.entries = entries;
    if (!entries.length) removed.push(m.name);
    return entries.length > 0;
  });
  return removed;
}

// Names of the motions that move to target i.
export function motionsUsing(doc, i) {
  return (doc.motions || []).filter((m) => (m.entries || []).some((e) => !isAction(e) && e.target === i))
    .map((m) => m.name);
}

// A motion's entries as page waypoints: {waypoints, origin, error}. Each
// move becomes a waypoint; the actions after it become that waypoint's
// vacuum, servo and pause, which the host runs in that order after the
// move, so an action that cannot join (a second switch, or a switch after a
// wait) starts a waypoint that holds the same joints. origin[k] is the
// entry that made waypoint k. error is {entry, reason} for an entry that
// cannot be converted.
export function motionWaypoints(motion, targets) {
  const waypoints = [];
  const origin = [];
  let cur = null;
  const hold = (entry) => {
    cur = { joints_deg: cur.joints_deg.slice(), motion: 'joint', speed_ratio: cur.speed_ratio };
    if (waypoints[waypoints.length - 1].pose) cur.pose = waypoints[waypoints.length - 1].pose;
    waypoints.push(cur);
    origin.push(entry);
  };
  const entries = (motion && motion.entries) || [];
  for (let k = 0; k < entries.length; k++) {
    const e = entries[k];
    if (!isAction(e)) {
      const target = targets[e.target];
      if (!target) return { waypoints, origin, error: { entry: k, reason: 'target' } };
      cur = { joints_deg: target.joints_deg.slice(), motion: e.motion === 'linear' ? 'linear' : 'joint',
              speed_ratio: typeof e.speed === 'number' ? e.speed : MAX_SPEED };
      if (target.tcp) cur.pose = { xyz_mm: target.tcp.xyz_mm.slice(), euler_xyz_deg: target.tcp.euler_xyz_deg.slice() };
      if (typeof e.step_size_mm === 'number' && e.step_size_mm > 0) cur.step_size_mm = e.step_size_mm;
      waypoints.push(cur);
      origin.push(k);
      continue;
    }
    if (!cur) return { waypoints, origin, error: { entry: k, reason: 'leading' } };
    if (e.type === 'wait') {
      cur.pause_s = (cur.pause_s || 0) + (Number(e.seconds) || 0);
    } else if (e.type === 'vacuum') {
      if (cur.vacuum || cur.servo_angle != null || cur.pause_s) hold(k);
      cur.vacuum = e.state === 'on' ? 'on' : 'off';
    } else if (e.type === 'gripper') {
      if (cur.servo_angle != null || cur.pause_s) hold(k);
      cur.servo_angle = Number(e.angle_deg) || 0;
    }
  }
  return { waypoints, origin, error: null };
}

// A teach entry of the scene from the host's recorded message.
export function teachFromRecorded(msg, name) {
  const cap = typeof msg.max_safe_speed === 'number' ? msg.max_safe_speed : 1.0;
  return { name, hz: typeof msg.hz === 'number' ? msg.hz : 50.0,
           speed: Math.min(1.0, Math.max(0.1, cap)), sync_real: true,
           points: (msg.points || []).slice(), actions: [] };
}

// The play request of a teach entry.
export function playRequest(teach, loop) {
  return { points: teach.points, hz: teach.hz, speed: teach.speed,
           actions: teach.actions || [], loop: Boolean(loop) };
}

// Joint rows of a teach entry's point strings; rows that do not read as six
// numbers are left out.
export function decodePoints(points) {
  const rows = [];
  for (const p of points || []) {
    const row = String(p).split(',').map((s) => Number(s.trim()));
    if (row.length === 6 && row.every((v) => Number.isFinite(v))) rows.push(row);
  }
  return rows;
}
