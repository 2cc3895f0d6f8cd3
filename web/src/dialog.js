// The page's own question box (for the questions the host does not ask).
import { el } from './dom.js';

export function confirmBox(app, text, okKey = 'viz_confirm_ok') {
  const { t } = app;
  return new Promise((resolve) => {
    const done = (answer) => { layer.remove(); resolve(answer); };
    const ok = el('button', { type: 'button', class: 'primary', text: t(okKey), on: { click: () => done(true) } });
    const layer = el('div', { class: 'modal', role: 'dialog' },
      el('div', { class: 'modal-box' },
        el('h3', { text: t('viz_confirm_title') }),
        el('p', { class: 'pre', text }),
        el('div', { class: 'row end' },
          el('button', { type: 'button', text: t('viz_confirm_cancel'), on: { click: () => done(false) } }), ok)));
    layer.addEventListener('keydown', (e) => { if (e.key === 'Escape') done(false); });
    document.body.appendChild(layer);
    ok.focus();
  });
}
