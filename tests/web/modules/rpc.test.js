import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequests } from '../../../web/src/rpc.js';

test('answers settle the request whose req_id they carry, once', () => {
  const rq = createRequests('t');
  const got = [];
  const a = rq.open(null, (m) => got.push(['a', m.v]));
  const b = rq.open(null, (m) => got.push(['b', m.v]));
  assert.equal(rq.settle({ req_id: b, v: 2 }), 'answered');
  assert.equal(rq.settle({ req_id: a, v: 1 }), 'answered');
  assert.equal(rq.settle({ req_id: a, v: 3 }), 'unknown');
  assert.equal(rq.settle({ req_id: 'elsewhere' }), 'unknown');
  assert.equal(rq.settle(null), 'unknown');
  assert.deepEqual(got, [['b', 2], ['a', 1]]);
  assert.equal(rq.openCount(), 0);
});

test('a drag channel: dropped answers are silent, stale ones are flagged', () => {
  const rq = createRequests();
  const seen = [];
  const ids = [1, 2, 3].map((n) => rq.open('ik', (m, info) => seen.push([n, info.stale])));
  assert.equal(rq.settle({ req_id: ids[0], dropped: true }), 'dropped');
  // the second arrives after the third was asked: stale
  assert.equal(rq.settle({ req_id: ids[1], ok: true }), 'stale');
  assert.equal(rq.settle({ req_id: ids[2], ok: true }), 'answered');
  assert.deepEqual(seen, [[2, true], [3, false]]);
  assert.ok(rq.latest('ik', ids[2]));
});
