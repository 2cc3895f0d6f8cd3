// The page's layout preferences, kept by the host between runs: folded
// panels, folded motions and teach paths by name, the teach timeline and a
// display switch of the target list. The same cleaning as the host's, so
// the page never trusts what it gets back.
export const SECTION_KEYS = ['targets', 'motions', 'teaches'];
export const ITEM_KEYS = ['motions', 'teaches'];
const MAX_ITEMS = 200;
const MAX_NAME = 64;

export function defaultPrefs() {
  return {
    collapsed: { targets: false, motions: false, teaches: false },
    items: { motions: [], teaches: [] },
    track: { open: false, teach: '' },
    targets_tcp: false,
  };
}

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function cleanPrefs(data) {
  const out = defaultPrefs();
  if (!isObj(data)) return out;
  if (isObj(data.collapsed)) {
    for (const k of SECTION_KEYS) if (typeof data.collapsed[k] === 'boolean') out.collapsed[k] = data.collapsed[k];
  }
  if (isObj(data.items)) {
    for (const k of ITEM_KEYS) {
      const v = data.items[k];
      if (Array.isArray(v)) out.items[k] = v.filter((s) => typeof s === 'string').map((s) => [...s].slice(0, MAX_NAME).join('')).slice(0, MAX_ITEMS);
    }
  }
  if (isObj(data.track)) {
    if (typeof data.track.open === 'boolean') out.track.open = data.track.open;
    if (typeof data.track.teach === 'string') out.track.teach = [...data.track.teach].slice(0, MAX_NAME).join('');
  }
  if (typeof data.targets_tcp === 'boolean') out.targets_tcp = data.targets_tcp;
  return out;
}

// Folds or unfolds one named item of a list; returns the new prefs.
export function setItemFolded(prefs, list, name, folded) {
  const names = prefs.items[list].filter((n) => n !== name);
  if (folded) names.push(name);
  prefs.items[list] = names.slice(-MAX_ITEMS);
  return prefs;
}
