// The choice of a move's target in the motions panel. An entry's choice
// holds the one option it shows; the list of every target is one select
// shared by all entries, kept in step with the targets (a renamed, added or
// removed target changes one option), and put in the place of the entry's
// choice while the pointer is over it or it has the focus, so a motion of
// many entries in a scene of many targets never holds entries × targets
// options. Every choice has the width of a select that lists all targets
// (its widest name), so it looks as it did when each listed every target.
import { el } from './dom.js';

// `scope` holds every choice: the width is set on it alone, so a change of
// width restyles that list and nothing else.
export function createTargetChoices(app, scope) {
  let names = null;
  const measure = el('select', { tabindex: '-1' });
  const box = el('div', { class: 'entry entry-measure', 'aria-hidden': 'true' }, measure);
  document.body.appendChild(box);

  // The width of a select listing every name: its frame (a select of one
  // option less that option's text) and the widest text, measured on a
  // canvas in the select's font; each name's width is kept.
  const textWidths = new Map();
  let frame = null;
  let pen = null;
  function widthFor(list) {
    if (!frame) {
      measure.replaceChildren(new Option('x', '0'));
      const w = measure.offsetWidth;
      if (!w) return 0;
      pen = document.createElement('canvas').getContext('2d');
      pen.font = getComputedStyle(measure).font;
      frame = { w: w - pen.measureText('x').width, max: parseFloat(getComputedStyle(measure).maxWidth) || Infinity };
      measure.replaceChildren();
    }
    let widest = 0;
    for (const name of list) {
      let w = textWidths.get(name);
      if (w === undefined) { w = pen.measureText(name).width; textWidths.set(name, w); }
      if (w > widest) widest = w;
    }
    return Math.min(frame.max, Math.ceil(frame.w + widest));
  }

  // The shared list: its options follow the targets by the stretch that
  // differs between the names it lists and the targets' names.
  const shared = el('select', { class: 'target-choice' });
  let listed = [];
  let user = null; // {own, onChange}: the entry's choice the shared list stands in for
  // The stretch [a, n - b) of the targets whose names differ from the
  // stretch [a, m - b) of those listed.
  function stretch() {
    const targets = app.doc.targets;
    const n = targets.length;
    const m = listed.length;
    let a = 0;
    while (a < n && a < m && targets[a].name === listed[a]) a++;
    let b = 0;
    while (b < n - a && b < m - a && targets[n - 1 - b].name === listed[m - 1 - b]) b++;
    return { n, m, a, b };
  }
  function syncShared() {
    const targets = app.doc.targets;
    const { n, m, a, b } = stretch();
    if (a === n && a === m) return;
    const opts = shared.options;
    for (let k = m - b - 1; k >= a; k--) opts[k].remove();
    const frag = document.createDocumentFragment();
    for (let k = a; k < n - b; k++) frag.appendChild(new Option(targets[k].name, String(k)));
    shared.insertBefore(frag, opts[a] || null);
    if (n !== m) for (let k = n - b; k < n; k++) opts[k].value = String(k);
    listed = targets.map((x) => x.name);
  }
  // A long stretch of new names (a scene opened) is brought into the list
  // while the page is idle, so that a hover over a choice only lends it:
  // building thousands of options at the hover would hold its frame back.
  // A short one (an edit) waits for the next lend.
  let syncQueued = false;
  function syncWhenIdle() {
    if (syncQueued) return;
    const { n, m, a, b } = stretch();
    if (Math.max(n, m) - a - b < 64) return;
    syncQueued = true;
    const run = () => {
      syncQueued = false;
      syncShared();
    };
    if (typeof requestIdleCallback === 'function') requestIdleCallback(run, { timeout: 1000 });
    else setTimeout(run, 0);
  }
  function lend(own, cur, onChange, focus) {
    if (user && user.own === own) return;
    giveBack();
    syncShared();
    shared.value = String(app.doc.targets[cur] ? cur : 0);
    user = { own, onChange };
    own.replaceWith(shared);
    if (focus) shared.focus();
  }
  function giveBack() {
    if (!user) return;
    const { own } = user;
    user = null;
    if (shared.parentNode) shared.replaceWith(own);
  }
  shared.addEventListener('change', () => {
    const u = user;
    if (!u) return;
    giveBack();
    u.onChange(shared.value);
  });
  shared.addEventListener('blur', () => giveBack());
  shared.addEventListener('mouseleave', () => { if (document.activeElement !== shared) giveBack(); });

  // The name the choice of target i shows: a move to a target that is not
  // there shows the first, as a select without its option selected does.
  function label(i) {
    const targets = app.doc.targets;
    const x = targets[i] || targets[0];
    return x ? x.name : '';
  }

  // Called before the panel builds its rows: on a change of the names the
  // width is measured again.
  let width = null;
  function update() {
    const targets = app.doc.targets;
    if (user && !user.own.isConnected && !shared.isConnected) user = null;
    if (names && names.length === targets.length && targets.every((x, k) => x.name === names[k])) return;
    names = targets.map((x) => x.name);
    const w = targets.length ? widthFor(names) : 0;
    // Not laid out (the page hidden): measured again at the next change.
    if (!w) names = null;
    const value = w ? `${w}px` : 'auto';
    if (value !== width) {
      width = value;
      scope.style.setProperty('--target-choice-width', value);
    }
    if (user) syncShared();
    else syncWhenIdle();
  }

  // The choice of the target `at()` gives (read when it is used, so that a
  // choice whose target only moved in the list is kept and `retarget` puts
  // its value right).
  function select(at, onChange) {
    const s = el('select', { class: 'target-choice' });
    const shownOf = () => (app.doc.targets[at()] ? at() : 0);
    if (app.doc.targets.length) s.appendChild(new Option(label(at()), String(shownOf()), false, true));
    s.addEventListener('mouseenter', () => lend(s, at(), onChange, false));
    s.addEventListener('focus', () => lend(s, at(), onChange, true));
    // Without a pointer that hovers (a touch): the choice lists the targets itself.
    const fill = () => {
      if (s.options.length === app.doc.targets.length) return;
      const shown = shownOf();
      const frag = document.createDocumentFragment();
      app.doc.targets.forEach((x, k) => frag.appendChild(new Option(x.name, String(k), false, k === shown)));
      s.replaceChildren(frag);
    };
    for (const ev of ['mousedown', 'keydown', 'touchstart']) s.addEventListener(ev, fill, { passive: true });
    s.addEventListener('change', () => onChange(s.value));
    return s;
  }
  function retarget(s, cur) {
    if (s.options.length !== 1) return false;
    s.options[0].value = String(app.doc.targets[cur] ? cur : 0);
    s.options[0].selected = true;
    return true;
  }

  return { label, update, select, retarget };
}
