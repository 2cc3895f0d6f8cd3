// The choice of a move's target in the motions panel. A select lists every
// target only while it is in use (pressed, focused, typed at); otherwise it
// holds the one option it shows, so a motion of many entries in a scene of
// many targets never holds entries × targets options. Its width is that of
// a select that lists them all (its widest name, measured once per change
// of the targets' names), so every choice looks as it did when each listed
// every target.
import { el } from './dom.js';

export function createTargetChoices(app) {
  let names = null;
  const measure = el('select', { tabindex: '-1' });
  const box = el('div', { class: 'entry entry-measure', 'aria-hidden': 'true' }, measure);
  document.body.appendChild(box);
  const open = new Map(); // select listing every target -> its refill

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

  const options = (cur) => {
    const frag = document.createDocumentFragment();
    app.doc.targets.forEach((x, k) => frag.appendChild(new Option(x.name, String(k), false, k === cur)));
    return frag;
  };

  // The name the choice of target i shows: a move to a target that is not
  // there shows the first, as a select without its option selected does.
  function label(i) {
    const targets = app.doc.targets;
    const x = targets[i] || targets[0];
    return x ? x.name : '';
  }

  // Called before the panel builds its rows: on a change of the names the
  // width is measured again and a choice in use lists them anew.
  function update() {
    const targets = app.doc.targets;
    if (names && names.length === targets.length && targets.every((x, k) => x.name === names[k])) return;
    names = targets.map((x) => x.name);
    const width = targets.length ? widthFor(names) : 0;
    // Not laid out (the page hidden): measured again at the next change.
    if (!width) names = null;
    document.documentElement.style.setProperty('--target-choice-width', width ? `${width}px` : 'auto');
    for (const [s, refill] of open) {
      if (s.isConnected) refill();
      else open.delete(s);
    }
  }

  function select(cur, onChange) {
    const s = el('select', { class: 'target-choice' });
    const shown = app.doc.targets[cur] ? cur : 0;
    if (app.doc.targets.length) s.appendChild(new Option(label(cur), String(shown), false, true));
    const fill = () => {
      if (open.has(s)) return;
      s.replaceChildren(options(app.doc.targets[cur] ? Number(s.value) : -1));
      open.set(s, () => { open.delete(s); fill(); });
    };
    const fold = () => {
      if (!open.has(s)) return;
      open.delete(s);
      const o = s.selectedOptions[0];
      s.replaceChildren(...(o ? [new Option(o.text, o.value, false, true)] : []));
    };
    for (const ev of ['mousedown', 'focus', 'keydown', 'touchstart']) s.addEventListener(ev, fill, { passive: true });
    s.addEventListener('blur', fold);
    s.addEventListener('change', () => onChange(s.value));
    return s;
  }

  return { label, update, select };
}
