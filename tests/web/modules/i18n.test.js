import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createI18n, shown } from '../../../web/src/i18n.js';

test('a text looked up when shown follows a later language switch; plain texts stay', () => {
  const i18n = createI18n();
  i18n.setLocale({ lang: 'en', strings: { viz_state_idle: 'Idle', viz_motion_cycles: '{n} cycles' } });
  const idle = i18n.later('viz_state_idle');
  const cycles = i18n.later('viz_motion_cycles', { n: 3 });
  assert.equal(shown(idle), 'Idle');
  assert.equal(shown(cycles), '3 cycles');
  i18n.setLocale({ lang: 'zh', strings: { viz_state_idle: '空闲', viz_motion_cycles: '第 {n} 轮' } });
  assert.equal(shown(idle), '空闲');
  assert.equal(shown(cycles), '第 3 轮');
  assert.equal(shown(i18n.later('viz_missing')), 'viz_missing');
  assert.equal(shown('waypoint 2: no solution'), 'waypoint 2: no solution');
  assert.equal(shown(undefined), '');
  assert.equal(shown(() => null), '');
});
