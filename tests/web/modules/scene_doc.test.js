import { test } from 'node:test';
import assert from 'node:assert/strict';
import { motionWaypoints, deleteTarget, uniqueName, decodePoints, teachFromRecorded, localTimestamp } from '../../../web/src/scene_doc.js';

const tcp = (x) => ({ xyz_mm: [x, 0, 300], euler_xyz_deg: [180, 0, 0] });
const targets = [
  { name: 'P1', joints_deg: [180, 90, 83, 30, 110, 30], tcp: tcp(200) },
  { name: 'P2', joints_deg: [170, 80, 83, 30, 110, 30], tcp: tcp(250) },
  { name: 'P3', joints_deg: [160, 80, 83, 30, 110, 30], tcp: null },
];
const mv = (target, motion = 'joint', speed = 0.5) => ({ type: 'move', target, motion, speed });

test('motion entries become waypoints with their tool steps in run order', () => {
  const cases = [
    { name: 'moves only', entries: [mv(0), mv(1, 'linear', 0.3)],
      want: [{ j1: 180, motion: 'joint', speed: 0.5 }, { j1: 170, motion: 'linear', speed: 0.3, pose: true }] },
    { name: 'vacuum, servo and wait join the move before them',
      entries: [mv(0), { type: 'vacuum', state: 'on' }, { type: 'gripper', angle_deg: 40 }, { type: 'wait', seconds: 1.5 }],
      want: [{ j1: 180, vacuum: 'on', servo: 40, pause: 1.5 }] },
    { name: 'a switch after a wait holds the joints in a new waypoint',
      entries: [mv(1), { type: 'vacuum', state: 'on' }, { type: 'wait', seconds: 1 }, { type: 'vacuum', state: 'off' }],
      want: [{ j1: 170, vacuum: 'on', pause: 1 }, { j1: 170, vacuum: 'off', motion: 'joint', pose: true }] },
    { name: 'two waits add up', entries: [mv(2), { type: 'wait', seconds: 1 }, { type: 'wait', seconds: 2 }],
      want: [{ j1: 160, pause: 3, pose: false }] },
  ];
  for (const c of cases) {
    const { waypoints, error } = motionWaypoints({ entries: c.entries }, targets);
    assert.equal(error, null, c.name);
    assert.equal(waypoints.length, c.want.length, c.name);
    c.want.forEach((w, k) => {
      const wp = waypoints[k];
      assert.equal(wp.joints_deg[0], w.j1, c.name);
      if (w.motion) assert.equal(wp.motion, w.motion, c.name);
      if (w.speed) assert.equal(wp.speed_ratio, w.speed, c.name);
      assert.equal(wp.vacuum, w.vacuum, c.name);
      assert.equal(wp.servo_angle, w.servo, c.name);
      assert.equal(wp.pause_s, w.pause, c.name);
      if (w.pose !== undefined) assert.equal(Boolean(wp.pose), w.pose, c.name);
    });
  }
  // the waypoint's joints are a copy: editing them leaves the target alone
  const { waypoints } = motionWaypoints({ entries: [mv(0)] }, targets);
  waypoints[0].joints_deg[0] = 1;
  assert.equal(targets[0].joints_deg[0], 180);
});

test('entries that cannot become waypoints are named', () => {
  assert.deepEqual(motionWaypoints({ entries: [mv(0), mv(7)] }, targets).error, { entry: 1, reason: 'target' });
  assert.deepEqual(motionWaypoints({ entries: [{ type: 'wait', seconds: 1 }] }, targets).error, { entry: 0, reason: 'leading' });
});

test('deleting a target renumbers moves and drops what is left empty', () => {
  const doc = { targets: targets.map((t) => ({ ...t })), motions: [
    { name: 'A', sync_real: false, entries: [mv(0), { type: 'wait', seconds: 1 }, mv(2)] },
    { name: 'B', sync_real: false, entries: [mv(1), { type: 'wait', seconds: 1 }] },
  ] };
  const removed = deleteTarget(doc, 1);
  assert.deepEqual(removed, ['B']);
  assert.deepEqual(doc.targets.map((t) => t.name), ['P1', 'P3']);
  assert.deepEqual(doc.motions[0].entries.map((e) => e.target ?? e.type), [0, 'wait', 1]);
  const doc2 = { targets: targets.map((t) => ({ ...t })), motions: [
    { name: 'C', sync_real: false, entries: [mv(0), { type: 'wait', seconds: 1 }, mv(1)] }] };
  deleteTarget(doc2, 0); // the wait would lead: dropped
  assert.deepEqual(doc2.motions[0].entries, [mv(0)]);
});

test('names, points, recordings and time stamps', () => {
  assert.equal(uniqueName('P', ['P1', 'P3']), 'P2');
  assert.deepEqual(decodePoints(['1,2,3,4,5,6', '1,2,3', ' 7 ,8,9,10,11,x']), [[1, 2, 3, 4, 5, 6]]);
  const t = teachFromRecorded({ ok: true, hz: 50, points: ['1,2,3,4,5,6', '1,2,3,4,5,7'], max_safe_speed: 0.42 }, 'T1');
  assert.deepEqual([t.name, t.hz, t.speed, t.sync_real, t.points.length], ['T1', 50, 0.42, true, 2]);
  assert.equal(teachFromRecorded({ points: [], max_safe_speed: 0.05 }, 'x').speed, 0.1);
  assert.equal(localTimestamp(new Date(2026, 0, 2, 3, 4, 5)), '2026-01-02T03:04:05');
});
