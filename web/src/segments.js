// Timeline of a simulated motion: the host's simulation segments (joint
// moves with their acceleration ramps, straight-line paths with the
// cumulative time of each step, pauses, vacuum and servo switches) laid end
// to end, and the arm's joints, tool state and waypoint at any moment of it.
// Times in seconds, joints in degrees.

// Fraction of a move done at time t of a trapezoidal speed profile lasting
// `total` with ramps of `ramp` at both ends (a triangle when the ramps meet).
export function rampFraction(t, total, ramp) {
  if (!(total > 0)) return 1;
  if (t <= 0) return 0;
  if (t >= total) return 1;
  const r = Math.min(Math.max(ramp || 0, 0), total / 2);
  if (r <= 0) return t / total;
  const v = 1 / (total - r); // cruise speed, fraction per second
  if (t < r) return 0.5 * (v / r) * t * t;
  if (t <= total - r) return 0.5 * v * r + v * (t - r);
  const left = total - t;
  return 1 - 0.5 * (v / r) * left * left;
}

const lerp = (a, b, f) => a + (b - a) * f;
const lerpRow = (a, b, f) => a.map((v, j) => lerp(v, b[j], f));

// Builds the timeline from the segments of a simulation answer. `start` is
// the joints the simulation started from; `wrap` ({duration_s, ramp_s}) adds
// the move from the end back to the first waypoint of a looping motion.
export function buildTimeline(segments, start, wrap) {
  const items = [];
  let t = 0;
  let joints = start ? start.slice() : null;
  let firstTarget = null;
  for (const seg of segments || []) {
    if (!seg || typeof seg !== 'object') continue;
    const item = { seg, index: seg.index, start: t, duration: 0, from: joints };
    if (seg.type === 'joint') {
      item.duration = Math.max(0, Number(seg.duration_s) || 0);
      item.from = Array.isArray(seg.from) ? seg.from : joints;
      joints = seg.to;
      if (!firstTarget) firstTarget = seg.to;
    } else if (seg.type === 'path') {
      const cum = seg.cum_t || [];
      item.duration = Math.max(0, Number(seg.duration_s) || Number(cum[cum.length - 1]) || 0);
      const pts = seg.points || [];
      if (pts.length) joints = pts[pts.length - 1];
      if (!firstTarget && pts.length) firstTarget = pts[pts.length - 1];
    } else if (seg.type === 'pause') {
      item.duration = Math.max(0, Number(seg.duration_s) || 0);
    }
    item.to = joints;
    t += item.duration;
    items.push(item);
  }
  if (wrap && joints && firstTarget && Number(wrap.duration_s) > 0) {
    const seg = { type: 'joint', index: -1, from: joints, to: firstTarget,
                  duration_s: Number(wrap.duration_s), ramp_s: wrap.ramp_s || [] };
    items.push({ seg, index: -1, start: t, duration: seg.duration_s, from: joints, to: firstTarget });
    t += seg.duration_s;
  }
  return { items, total: t, start: start ? start.slice() : null };
}

function jointsAt(item, local) {
  const seg = item.seg;
  if (seg.type === 'joint') {
    const from = item.from || seg.to;
    return from.map((a, j) => {
      const ramp = Array.isArray(seg.ramp_s) ? seg.ramp_s[j] : 0;
      return lerp(a, seg.to[j], rampFraction(local, item.duration, ramp));
    });
  }
  if (seg.type === 'path') {
    const pts = seg.points || [];
    const cum = seg.cum_t || [];
    if (!pts.length) return item.from;
    for (let i = 0; i < pts.length; i++) {
      const ti = Number(cum[i]) || 0;
      if (local <= ti) {
        const prev = i === 0 ? (item.from || pts[0]) : pts[i - 1];
        const t0 = i === 0 ? 0 : Number(cum[i - 1]) || 0;
        const f = ti > t0 ? (local - t0) / (ti - t0) : 1;
        return lerpRow(prev, pts[i], Math.min(Math.max(f, 0), 1));
      }
    }
    return pts[pts.length - 1];
  }
  return item.to || item.from;
}

// The state at time t: {joints, index (waypoint, -1 on the loop's way back),
// vacuum (true, false or null when never switched), servo (angle or null),
// done}.
export function sampleTimeline(tl, t) {
  let joints = tl.start;
  let vacuum = null;
  let servo = null;
  let index = tl.items.length ? tl.items[0].index : -1;
  const time = Math.max(0, t);
  for (const item of tl.items) {
    if (item.start > time) break;
    index = item.index;
    const seg = item.seg;
    if (seg.type === 'vacuum') vacuum = seg.on === true;
    else if (seg.type === 'servo') servo = Number(seg.angle);
    const local = time - item.start;
    if (local < item.duration) {
      joints = jointsAt(item, local) || joints;
      return { joints, index, vacuum, servo, done: false };
    }
    joints = item.to || joints;
  }
  return { joints, index, vacuum, servo, done: time >= tl.total };
}

// The joint rows of every straight-line segment by waypoint index, in the
// form the run request takes them (so the arm follows the checked path).
export function linearPathsOf(segments) {
  const out = {};
  for (const seg of segments || []) {
    if (seg && seg.type === 'path' && Array.isArray(seg.points) && seg.points.length) {
      out[String(seg.index)] = seg.points;
    }
  }
  return out;
}
