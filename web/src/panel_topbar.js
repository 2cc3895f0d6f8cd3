// The top bar: where the scene lives, the tool on the flange (servo gripper
// with its angle and mount angle, or suction cup with its vacuum), the tool
// offset, the reachable workspace and the view reset.
import { el, select, button, numberInput, clear } from './dom.js';
import { hasContent } from './scene_doc.js';

export function createTopbar(app, parent) {
  const { t, later } = app;
  const where = el('span', { class: 'where' });
  const toolBox = el('span', { class: 'tool-box' });
  const wsLabel = el('label', { class: 'check' });
  const wsBox = el('input', { type: 'checkbox' });
  const resetBtn = button('', () => app.viewer && app.viewer.resetView());
  parent.append(where, toolBox, wsLabel, resetBtn);
  wsLabel.append(wsBox, el('span'));

  const model = app.model;
  const tools = model.tools;
  let whereMsg = { where: 'none', name: '' };

  function toolDoc() {
    if (!app.doc.tool || typeof app.doc.tool !== 'object') app.doc.tool = {};
    return app.doc.tool;
  }
  function tcpZ() {
    const tool = app.doc.tool;
    const kind = tools.kind;
    return tool && kind && tool.tcp_z_mm && typeof tool.tcp_z_mm[kind] === 'number' ? tool.tcp_z_mm[kind] : 0;
  }

  // Tells the host's self-collision model which tool is on the flange.
  function sendToolState() {
    const kind = tools.kind;
    app.send('set_tool_state', kind
      ? { kind, loaded: true, angle_deg: kind === 'gripper' ? tools.angle : 0, mount_yaw_deg: kind === 'gripper' ? tools.yaw : 0, camera: true }
      : { kind: 'gripper', loaded: false });
  }

  // Loads the description of a tool once, then mounts it.
  function chooseTool(kind, { edit = true } = {}) {
    const done = () => {
      model.mountTool(kind || null);
      if (edit) {
        const tool = toolDoc();
        tool.kind = kind || null;
        app.doc.gripper = { loaded: kind === 'gripper', angle_deg: tools.angle };
        app.changed();
      } else render();
      sendToolState();
    };
    if (!kind || tools.descs[kind]) { done(); return; }
    const slot = kind === 'gripper' ? 'request_gripper' : 'request_suction';
    app.ask(slot, {}, (m) => {
      if (m.ok && m.desc) {
        model.loadTool(kind, m.desc, m.mount_yaw_deg);
        done();
      } else {
        app.toasts.show({ level: 'error', message: later(kind === 'gripper' ? 'viz_gripper_failed' : 'viz_suction_failed'), sub: m.error ? String(m.error) : undefined });
        render();
      }
    });
  }

  app.onToolChanged = () => {
    const tool = toolDoc();
    if (tools.kind === 'gripper') { tool.angle_deg = tools.angle; app.doc.gripper = { loaded: true, angle_deg: tools.angle }; }
    if (tools.kind === 'suction') tool.vacuum = tools.vacuum ? 'on' : 'off';
    sendToolState();
    app.changed();
  };

  // The scene's tool settings after a scene was opened.
  app.applyToolFromDoc = () => {
    const tool = app.doc.tool && typeof app.doc.tool === 'object' ? app.doc.tool : {};
    if (typeof tool.angle_deg === 'number') tools.angle = tool.angle_deg;
    tools.vacuum = tool.vacuum === 'on';
    const kind = tool.kind === 'gripper' || tool.kind === 'suction' ? tool.kind : null;
    chooseTool(kind, { edit: false });
    if (app.viewer && app.viewer.hasWorkspace()) requestWorkspace();
  };

  function requestWorkspace() {
    app.toasts.show({ level: 'progress', message: later('viz_workspace_calc'), id: 'workspace', sticky: true });
    app.ask('request_workspace', { tool_z_mm: tcpZ() }, (m, info) => {
      app.toasts.remove('workspace');
      if (info.stale) return;
      if (m.ok) { if (wsBox.checked) app.viewer && app.viewer.setWorkspace(m); } else app.jsLog('viz_log_workspace_failed', { err: String(m.error ?? m.message ?? '') });
    }, 'workspace');
  }
  wsBox.addEventListener('change', () => {
    if (wsBox.checked) requestWorkspace();
    else app.viewer && app.viewer.setWorkspace(null);
  });

  function render() {
    const wm = { cloud: 'viz_where_cloud', local: 'viz_where_local', none: 'viz_where_none' };
    // A fresh scene with nothing in it is not "not saved": there is nothing to save.
    const nothing = (whereMsg.where === 'none' || !wm[whereMsg.where]) && !app.dirty && !hasContent(app.doc);
    where.textContent = nothing ? ''
      : `${t(wm[whereMsg.where] || 'viz_where_none')}${whereMsg.name ? ` · ${whereMsg.name}` : ''}${app.dirty ? ' •' : ''}`;
    where.title = app.dirty ? t('viz_io_unsaved') : '';
    clear(toolBox);
    toolBox.appendChild(select([['', t('viz_act_tool_off')], ['gripper', t('viz_gripper_title')], ['suction', t('viz_suction_title')]],
      tools.kind || '', (v) => chooseTool(v)));
    if (tools.kind === 'gripper') {
      const angle = el('input', { type: 'range', min: 0, max: 110, step: 1, value: tools.angle, title: t('viz_gripper_angle') });
      angle.addEventListener('input', () => model.setToolAngle(Number(angle.value), false));
      angle.addEventListener('change', () => model.setToolAngle(Number(angle.value)));
      toolBox.append(el('span', { class: 'lbl', text: t('viz_gripper_angle') }), angle);
      toolBox.append(el('span', { class: 'lbl', text: t('viz_gripper_mount') }),
        numberInput(tools.yaw, { step: 1, onChange: (v) => { model.setMountYaw(v); app.send('save_gripper_mount', { yaw_deg: v }); sendToolState(); } }));
    } else if (tools.kind === 'suction') {
      const vac = el('input', { type: 'checkbox', checked: tools.vacuum });
      vac.addEventListener('change', () => model.setVacuum(vac.checked));
      toolBox.append(el('label', { class: 'check' }, vac, el('span', { text: t('viz_suction_vacuum') })));
    }
    if (tools.kind) {
      toolBox.append(el('span', { class: 'lbl', text: t('viz_tcp_offset'), title: t('viz_tcp_offset_tip') }),
        numberInput(tcpZ(), { step: 1, min: 0, max: 500, onChange: (v) => {
          const tool = toolDoc();
          tool.tcp_z_mm = { ...(tool.tcp_z_mm || {}), [tools.kind]: Math.min(500, Math.max(0, v)) };
          app.changed();
          if (wsBox.checked) requestWorkspace();
        } }));
    }
    wsLabel.lastChild.textContent = t('viz_workspace_show');
    resetBtn.textContent = t('viz_reset_view');
  }

  return {
    render,
    onWhere(m) { whereMsg = { where: m.where, name: typeof m.name === 'string' ? m.name : '' }; render(); },
  };
}
