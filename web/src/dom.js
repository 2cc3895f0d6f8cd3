// Small DOM builder. Every text goes in as text (textContent or a text
// node), never as markup: the host's and the service's strings (scene
// names, file paths, messages) must not be able to add elements or scripts
// to a page that can move the arm.

export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = String(v);
      else if (k === 'on') for (const [ev, fn] of Object.entries(v)) node.addEventListener(ev, fn);
      else if (k === 'dataset') Object.assign(node.dataset, v);
      else if (k === 'value') node.value = v;
      else if (k === 'checked' || k === 'disabled' || k === 'hidden' || k === 'selected') node[k] = Boolean(v);
      else if (/^on/i.test(k) || k === 'style' || k === 'srcdoc' || k === 'innerHTML') {
        throw new Error(`el: refusing attribute ${k}`);
      } else node.setAttribute(k, String(v));
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(node, c);
    else if (c instanceof Node) node.appendChild(c);
    else node.appendChild(document.createTextNode(String(c)));
  }
}

// Appends the children to node and returns it; null, undefined and false
// stand for "nothing here", arrays are flattened, anything else is text.
export function add(node, ...children) {
  append(node, children);
  return node;
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

// Makes `nodes` the children of `parent` in that order: the others are
// removed and only the nodes out of place are moved, so a list whose items
// are kept costs the DOM only what changed.
export function placeChildren(parent, nodes) {
  const keep = new Set(nodes);
  for (let c = parent.firstChild; c;) {
    const next = c.nextSibling;
    if (!keep.has(c)) parent.removeChild(c);
    c = next;
  }
  let cursor = parent.firstChild;
  for (const n of nodes) {
    if (n === cursor) cursor = cursor.nextSibling;
    else parent.insertBefore(n, cursor);
  }
  return parent;
}

export function numberInput(value, { step = 'any', min, max, cls = 'num', onChange } = {}) {
  const input = el('input', { type: 'number', class: cls, step, min, max, value: fmt(value) });
  if (onChange) input.addEventListener('change', () => {
    const v = Number(input.value);
    if (input.value !== '' && Number.isFinite(v)) onChange(v, input);
  });
  return input;
}

export function fmt(v, digits = 2) {
  return typeof v === 'number' && Number.isFinite(v) ? String(Math.round(v * 10 ** digits) / 10 ** digits) : '';
}

export function select(options, value, onChange) {
  const s = el('select', null, options.map(([v, label]) => el('option', { value: v, text: label, selected: v === value })));
  if (onChange) s.addEventListener('change', () => onChange(s.value));
  return s;
}

export function button(label, onClick, cls) {
  return el('button', { type: 'button', class: cls, text: label, on: { click: onClick } });
}
