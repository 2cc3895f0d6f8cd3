import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rampFraction, buildTimeline, sampleTimeline, linearPathsOf } from '../../../web/src/segments.js';

const near = (a, b, eps = 1e-9) => assert.ok(Math.abs(a - b) < eps, `${a} != ${b}`);

test('ramp profile: ends, symmetry and the cruise part', () => {
  const cases = [
    // [t, total, ramp, expected]
    [0, 2, 0.5, 0],
    [2, 2, 0.5, 1],
    [1, 2, 0.5, 0.5],          // half time, half way (symmetric)
    [1, 2, 0, 0.5],            // no ramp: linear
    [0.5, 2, 0.5, 0.5 * (1 / 1.5) * 0.5], // end of the ramp: v*r/2
    [1, 2, 5, 0.5],            // ramps longer than half: a triangle
    [3, 0, 1, 1],              // zero-length move is done
  ];
  for (const [t, total, ramp, want] of cases) near(rampFraction(t, total, ramp), want);
  // speed never jumps: the fraction is continuous across both ramp ends
  near(rampFraction(0.5 - 1e-9, 2, 0.5), rampFraction(0.5 + 1e-9, 2, 0.5), 1e-6);
  near(rampFraction(1.5 - 1e-9, 2, 0.5), rampFraction(1.5 + 1e-9, 2, 0.5), 1e-6);
});

const start = [180, 90, 83, 30, 110, 30];
const segments = [
  { type: 'joint', index: 0, from: start, to: [200, 90, 83, 30, 110, 30], duration_s: 2, ramp_s: [0.5, 0, 0, 0, 0, 0] },
  { type: 'vacuum', index: 0, on: true },
  { type: 'pause', index: 0, duration_s: 1 },
  { type: 'path', index: 1, points: [[200, 95, 83, 30, 110, 30], [200, 100, 83, 30, 110, 30]], cum_t: [0.5, 1.0], duration_s: 1.0 },
  { type: 'servo', index: 1, angle: 44 },
];

test('timeline: total time and the state at chosen moments', () => {
  const tl = buildTimeline(segments, start);
  near(tl.total, 4);
  const cases = [
    // [t, joint1, joint2, waypoint, vacuum, servo]
    [0, 180, 90, 0, null, null],
    [1, 190, 90, 0, null, null],      // half way through the symmetric joint move
    [2.5, 200, 90, 0, true, null],    // in the pause, after the vacuum switch
    [3.25, 200, 92.5, 1, true, null], // half way to the first path row
    [3.75, 200, 97.5, 1, true, null],
    [9, 200, 100, 1, true, 44],       // past the end: last row, every switch applied
  ];
  for (const [t, j1, j2, index, vacuum, servo] of cases) {
    const s = sampleTimeline(tl, t);
    near(s.joints[0], j1, 1e-6);
    near(s.joints[1], j2, 1e-6);
    assert.equal(s.index, index, `index at ${t}`);
    assert.equal(s.vacuum, vacuum, `vacuum at ${t}`);
    assert.equal(s.servo, servo, `servo at ${t}`);
  }
  assert.equal(sampleTimeline(tl, 9).done, true);
  assert.equal(sampleTimeline(tl, 1).done, false);
});

test('timeline: a looping motion returns to its first waypoint', () => {
  const tl = buildTimeline(segments, start, { duration_s: 2, ramp_s: [0, 0, 0, 0, 0, 0] });
  near(tl.total, 6);
  const mid = sampleTimeline(tl, 5);
  assert.equal(mid.index, -1);
  near(mid.joints[1], 95); // from 100 back to 90, half way
  near(sampleTimeline(tl, 6).joints[1], 90);
});

test('linear paths keyed by waypoint index', () => {
  assert.deepEqual(Object.keys(linearPathsOf(segments)), ['1']);
  assert.deepEqual(linearPathsOf([{ type: 'path', index: 2, points: [] }]), {});
});
