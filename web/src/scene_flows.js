// Scene files: the window's File and Cloud menu reach the page through
// window.__vizFileMenu; the page hands its scene to the host's flows (save,
// export, import, open a path, close), applies what the host opens or
// recovers, and shows where the scene lives.
import { newScene, hasContent } from './scene_doc.js';
import { confirmBox } from './dialog.js';

const isDoc = (d) => d && typeof d === 'object' && !Array.isArray(d) && Array.isArray(d.targets) && Array.isArray(d.motions);

export function createScene(app) {
  const { t } = app;

  function apply(doc) {
    app.doc = doc;
    app.dirty = false;
    app.motions.forget();
    if (doc.pose && Array.isArray(doc.pose.joints_deg) && doc.pose.joints_deg.length === 6) {
      app.model.stop();
      app.model.setJoints(doc.pose.joints_deg);
    }
    app.model.showGhost(null);
    app.targets.select(-1);
    if (app.applyToolFromDoc) app.applyToolFromDoc();
    app.refresh();
  }

  function onSceneFile(m) {
    if (m.ok && isDoc(m.doc)) {
      apply(m.doc);
      app.jsLog('viz_log_opened', { name: String(m.name ?? m.doc.name ?? ''), targets: m.doc.targets.length, motions: m.doc.motions.length });
    } else if (!m.ok && !m.cancelled && m.error) {
      app.jsLog('viz_log_open_failed', { err: String(m.error) });
    }
    app.requests.settle(m);
  }

  function checkRecovery() {
    app.ask('check_recovery', {}, (m) => {
      if (m.ok && isDoc(m.doc)) {
        // The recovered scene is still unsaved.
        app.dirty = true;
        app.jsLog('viz_log_recovered', { n: m.doc.targets.length });
        app.refresh();
      }
    });
  }

  const fileMenu = (cloud, showCloud) => ({
    save() { app.send('save_scene_doc', { doc: app.sceneDoc() }); },
    export() { app.send('export_scene', { doc: app.sceneDoc() }); },
    import() { app.ask('import_scene', { has_content: hasContent(app.doc) }); },
    openPath(path) {
      app.ask('open_scene_path', { path: typeof path === 'string' ? path : String(path ?? ''), has_content: hasContent(app.doc) });
    },
    async close() {
      // After a save nothing is lost, and the question says so.
      const question = app.dirty ? 'viz_io_close_scene_confirm' : 'viz_io_close_scene_saved';
      if (hasContent(app.doc) && !(await confirmBox(app, t(question), 'viz_io_close_scene_ok'))) return false;
      const doc = newScene();
      apply(doc);
      app.send('close_scene', { doc });
      app.jsLog('viz_log_scene_closed');
      return true;
    },
    // The Cloud menu: the panel's list, its save as new, its account view.
    cloudOpen() { const c = cloud(); showCloud(); if (c.refresh) c.refresh(); },
    cloudSave() { const c = cloud(); if (c.promptSaveNew) c.promptSaveNew(app.doc.name || 'scene'); },
    cloudAccount() { const c = cloud(); if (c.showAuth) c.showAuth(); },
  });

  return {
    fileMenu,
    onSceneFile,
    checkRecovery,
    apply,
    hasContent: () => hasContent(app.doc),
    onSaved() { app.dirty = false; app.refresh(); },
    onWhere(m) { app.topbarWhere && app.topbarWhere(m); },
  };
}
