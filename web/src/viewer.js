// The 3-D view: WebGL renderer, orbit camera (Z up, as the robot's base
// frame), floor grid, lights, target markers with a drag handle, the
// reachable workspace, and rendering only when something changed (an idle
// page draws nothing, which matters on a software rasteriser).
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { TransformControls } from 'three/examples/jsm/controls/TransformControls.js';

// Tries WebGL: {ok, why, renderer, software, webgl}. The renderer's name
// comes from the unmasked renderer string when the context offers it. On a
// software rasteriser the view draws without multisampling and at one pixel
// per CSS pixel, which keeps animations fluid there.
export function probeWebGL() {
  let name = '';
  try {
    const gl = document.createElement('canvas').getContext('webgl2');
    if (!gl) return { ok: false, why: 'webgl2-unavailable', renderer: '', software: false, webgl: null };
    const ext = gl.getExtension('WEBGL_debug_renderer_info');
    name = String((ext && gl.getParameter(ext.UNMASKED_RENDERER_WEBGL)) || gl.getParameter(gl.RENDERER) || '');
    const lose = gl.getExtension('WEBGL_lose_context');
    if (lose) lose.loseContext();
  } catch (err) {
    return { ok: false, why: String((err && err.message) || err || 'webgl'), renderer: '', software: false, webgl: null };
  }
  const software = /llvmpipe|softpipe|swiftshader|software|basic render|gdi generic/i.test(name);
  try {
    // The renderer gets a context of the view's own: left to itself it asks
    // for a drawing buffer with alpha, which the web engine then blends over
    // the page on every frame; the view is opaque.
    const canvas = document.createElement('canvas');
    const context = canvas.getContext('webgl2', { alpha: false, antialias: !software, depth: true, stencil: false,
                                                  powerPreference: 'high-performance' });
    if (!context) return { ok: false, why: 'webgl2-unavailable', renderer: name, software, webgl: null };
    const r = new THREE.WebGLRenderer({ canvas, context });
    return { ok: true, why: '', renderer: name, software, webgl: r };
  } catch (err) {
    return { ok: false, why: String((err && err.message) || err || 'webgl'), renderer: name, software, webgl: null };
  }
}

export const mm = (v) => v / 1000;

// Target pose {xyz_mm, euler_xyz_deg} onto an object; euler order "xyz":
// rotation Rz(c)·Ry(b)·Rx(a).
export function setPose(obj, tcp) {
  const p = tcp.xyz_mm;
  const e = tcp.euler_xyz_deg;
  obj.position.set(mm(p[0]), mm(p[1]), mm(p[2]));
  obj.rotation.set(THREE.MathUtils.degToRad(e[0]), THREE.MathUtils.degToRad(e[1]), THREE.MathUtils.degToRad(e[2]), 'ZYX');
}

export function poseOf(obj) {
  const e = new THREE.Euler().setFromQuaternion(obj.quaternion, 'ZYX');
  const r = (v) => Math.round(v * 1000) / 1000;
  return {
    xyz_mm: [r(obj.position.x * 1000), r(obj.position.y * 1000), r(obj.position.z * 1000)],
    euler_xyz_deg: [r(THREE.MathUtils.radToDeg(e.x)), r(THREE.MathUtils.radToDeg(e.y)), r(THREE.MathUtils.radToDeg(e.z))],
  };
}

export function createViewer(container, webgl, { software = false } = {}) {
  const renderer = webgl;
  renderer.setPixelRatio(software ? 1 : Math.min(window.devicePixelRatio || 1, 2));
  renderer.setClearColor(0x1e2227);
  container.appendChild(renderer.domElement);

  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(45, 1, 0.01, 50);
  camera.up.set(0, 0, 1);
  const home = { pos: new THREE.Vector3(0.75, -0.85, 0.6), target: new THREE.Vector3(0, 0, 0.2) };
  camera.position.copy(home.pos);

  scene.add(new THREE.HemisphereLight(0xffffff, 0x404850, 1.6));
  const sun = new THREE.DirectionalLight(0xffffff, 1.8);
  sun.position.set(1, -1.5, 2.5);
  scene.add(sun);

  const grid = new THREE.GridHelper(2, 40, 0x5a6470, 0x343b44);
  grid.rotation.x = Math.PI / 2;
  scene.add(grid);
  const axes = new THREE.AxesHelper(0.12);
  scene.add(axes);

  const controls = new OrbitControls(camera, renderer.domElement);
  controls.target.copy(home.target);
  controls.enableDamping = false;
  controls.update();

  let frameQueued = false;
  const animators = new Set();
  let lastTime = 0;
  const frameStats = { frames: 0, last: 0, times: [] };
  const afterFrame = [];

  function frame(now) {
    frameQueued = false;
    const dt = lastTime ? Math.min((now - lastTime) / 1000, 0.25) : 0;
    lastTime = now;
    for (const a of [...animators]) if (a(dt, now) === false) animators.delete(a);
    renderer.render(scene, camera);
    for (const fn of afterFrame.splice(0)) fn();
    frameStats.frames++;
    frameStats.last = now;
    if (frameStats.times.length >= 600) frameStats.times.shift();
    frameStats.times.push(now);
    if (animators.size) request();
    else lastTime = 0;
  }
  function request() {
    if (!frameQueued) { frameQueued = true; requestAnimationFrame(frame); }
  }

  function resize() {
    const w = Math.max(1, container.clientWidth);
    const h = Math.max(1, container.clientHeight);
    renderer.setSize(w, h, false);
    renderer.domElement.style.width = `${w}px`;
    renderer.domElement.style.height = `${h}px`;
    camera.aspect = w / h;
    camera.updateProjectionMatrix();
    request();
  }
  window.addEventListener('resize', resize);
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(resize).observe(container);
  controls.addEventListener('change', request);

  // Drag handle of the selected target, built when first needed (it costs
  // a noticeable part of the start-up on a software rasteriser).
  let gizmoObj = null;
  const gizmoListeners = [];
  let gizmoMode = 'translate';
  function gizmoReal() {
    if (!gizmoObj) {
      gizmoObj = new TransformControls(camera, renderer.domElement);
      gizmoObj.setSize(0.8);
      gizmoObj.setMode(gizmoMode);
      gizmoObj.addEventListener('change', request);
      gizmoObj.addEventListener('dragging-changed', (e) => { controls.enabled = !e.value; });
      for (const [ev, fn] of gizmoListeners) gizmoObj.addEventListener(ev, fn);
      scene.add(gizmoObj.getHelper());
    }
    return gizmoObj;
  }
  const gizmo = {
    addEventListener(ev, fn) { gizmoListeners.push([ev, fn]); if (gizmoObj) gizmoObj.addEventListener(ev, fn); },
    attach(obj) { gizmoReal().attach(obj); },
    detach() { if (gizmoObj) gizmoObj.detach(); },
    get object() { return gizmoObj ? gizmoObj.object : undefined; },
    get dragging() { return Boolean(gizmoObj && gizmoObj.dragging); },
    getMode() { return gizmoMode; },
    setMode(mode) { gizmoMode = mode; if (gizmoObj) gizmoObj.setMode(mode); },
  };

  // Shader programs of the arm's materials, compiled while the page waits
  // for the host, so that the first frame with the arm does not wait for
  // them.
  function warmUp(materials) {
    const box = new THREE.BoxGeometry(0.01, 0.01, 0.01);
    const group = new THREE.Group();
    for (const m of materials) group.add(new THREE.Mesh(box, m));
    scene.add(group);
    renderer.compile(scene, camera);
    scene.remove(group);
    box.dispose();
  }

  const markers = new THREE.Group();
  scene.add(markers);

  let workspace = null;

  const api = {
    scene, camera, renderer, controls, gizmo, markers, warmUp,
    request,
    afterFrame(fn) { afterFrame.push(fn); request(); },
    animate(fn) { animators.add(fn); request(); return () => animators.delete(fn); },
    stats: frameStats,
    resize,
    resetView() {
      camera.position.copy(home.pos);
      controls.target.copy(home.target);
      controls.update();
      request();
    },
    // Native pinch: a step of the gesture's scale; > 0 zooms in.
    pinch(scale) {
      const s = Number(scale);
      if (!Number.isFinite(s) || s === 0) return;
      const factor = Math.min(Math.max(1 + s, 0.5), 2);
      const offset = camera.position.clone().sub(controls.target).divideScalar(factor);
      const len = Math.min(Math.max(offset.length(), 0.1), 10);
      camera.position.copy(controls.target).add(offset.setLength(len));
      controls.update();
      request();
    },
    // The reachable region: the (radius, height) profile swept about the
    // base axis over joint 1's span.
    setWorkspace(answer) {
      if (workspace) { scene.remove(workspace); workspace.geometry.dispose(); workspace = null; }
      if (answer && Array.isArray(answer.profile_mm) && answer.profile_mm.length) {
        const steps = 36;
        const pts = [];
        const start = THREE.MathUtils.degToRad(Number(answer.az_start_deg) || 0);
        const span = THREE.MathUtils.degToRad(Number(answer.az_span_deg) || 360) * (Number(answer.az_dir) || 1);
        for (let k = 0; k <= steps; k++) {
          const az = start + (span * k) / steps;
          const c = Math.cos(az), s = Math.sin(az);
          for (const [r, z] of answer.profile_mm) pts.push(mm(r) * c, mm(r) * s, mm(z));
        }
        const geometry = new THREE.BufferGeometry();
        geometry.setAttribute('position', new THREE.Float32BufferAttribute(pts, 3));
        workspace = new THREE.Points(geometry, new THREE.PointsMaterial({ color: 0x3fa7ff, size: 0.004, transparent: true, opacity: 0.35, depthWrite: false }));
        workspace.name = 'workspace';
        scene.add(workspace);
      }
      request();
    },
    hasWorkspace: () => Boolean(workspace),
    // The top-level child of `group` under the pointer of a mouse event, and
    // the instance hit when that is an instanced mesh: {object, instanceId}.
    pick(event, group) {
      const rect = renderer.domElement.getBoundingClientRect();
      const pointer = new THREE.Vector2(((event.clientX - rect.left) / rect.width) * 2 - 1,
                                        -((event.clientY - rect.top) / rect.height) * 2 + 1);
      const ray = new THREE.Raycaster();
      ray.setFromCamera(pointer, camera);
      const hit = ray.intersectObjects(group.children, true).find((h) => h.object.isMesh);
      let o = hit ? hit.object : null;
      while (o && o.parent !== group) o = o.parent;
      return o ? { object: o, instanceId: hit.instanceId } : null;
    },
    // Frames an object (the arm once its meshes are in) and makes that the
    // view the reset returns to.
    fitTo(object) {
      const box = new THREE.Box3().setFromObject(object);
      if (box.isEmpty()) return;
      const size = box.getSize(new THREE.Vector3());
      const center = box.getCenter(new THREE.Vector3());
      const radius = Math.max(size.x, size.y, size.z, 0.2);
      const dist = radius / Math.tan(THREE.MathUtils.degToRad(camera.fov / 2)) * 0.95;
      home.target.copy(center);
      home.pos.copy(center).add(new THREE.Vector3(0.62, -0.7, 0.36).normalize().multiplyScalar(dist));
      api.resetView();
    },
  };
  resize();
  return api;
}

// A target marker: a small triad with a sphere at the tool point. Markers
// share their geometry and materials.
let markerParts = null;
function parts() {
  if (!markerParts) {
    const axes = new THREE.AxesHelper(0.04);
    markerParts = {
      sphere: new THREE.SphereGeometry(0.008, 16, 12),
      colours: [new THREE.MeshBasicMaterial({ color: 0xff9a3c }), new THREE.MeshBasicMaterial({ color: 0xffd84a })],
      axes: [axes.geometry, axes.material],
    };
  }
  return markerParts;
}

export function makeMarker(selected) {
  const { sphere, colours, axes } = parts();
  const g = new THREE.Group();
  g.add(new THREE.Mesh(sphere, colours[selected ? 1 : 0]));
  g.add(new THREE.LineSegments(...axes));
  return g;
}

// Many unselected markers drawn as two objects, whatever their number: the
// spheres as one instanced mesh, the triads as one set of line segments
// placed on the CPU. Slot k draws one marker; `target[k]` is the index of
// the target it stands for, which a pick on the spheres returns.
export function createMarkerField() {
  const { sphere, colours, axes } = parts();
  const root = new THREE.Group();
  root.name = 'marker-field';
  const axisPoints = axes[0].attributes.position.array;
  const axisColours = axes[0].attributes.color.array;
  const per = axisPoints.length; // floats of one triad
  let capacity = 0;
  let count = 0;
  let spheres = null;
  let lines = null;
  const target = [];
  root.userData.target = target;
  const at = new THREE.Object3D();
  const v = new THREE.Vector3();

  function grow(need) {
    let cap = Math.max(64, capacity);
    while (cap < need) cap *= 2;
    const nextSpheres = new THREE.InstancedMesh(sphere, colours[0], cap);
    nextSpheres.frustumCulled = false;
    const points = new Float32Array(cap * per);
    const tints = new Float32Array(cap * per);
    for (let k = 0; k < cap; k++) tints.set(axisColours, k * per);
    if (spheres) {
      nextSpheres.instanceMatrix.array.set(spheres.instanceMatrix.array);
      points.set(lines.geometry.attributes.position.array);
      root.remove(spheres, lines);
      spheres.dispose();
      lines.geometry.dispose();
    }
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(points, 3));
    geometry.setAttribute('color', new THREE.BufferAttribute(tints, 3));
    lines = new THREE.LineSegments(geometry, axes[1]);
    lines.frustumCulled = false;
    lines.raycast = () => {};
    spheres = nextSpheres;
    capacity = cap;
    root.add(spheres, lines);
  }

  return {
    root,
    target,
    // Slot k shows the marker of target index i at pose tcp.
    place(k, i, tcp) {
      if (k >= capacity) grow(k + 1);
      target[k] = i;
      setPose(at, tcp);
      at.updateMatrix();
      spheres.setMatrixAt(k, at.matrix);
      const points = lines.geometry.attributes.position.array;
      for (let p = 0; p < per; p += 3) {
        v.fromArray(axisPoints, p).applyMatrix4(at.matrix).toArray(points, k * per + p);
      }
      this.dirty = true;
    },
    dirty: false,
    // Draws the first n slots, after the places of this round.
    show(n) {
      if (n > capacity) grow(n);
      target.length = n;
      if (!spheres || (!this.dirty && n === count)) return;
      count = n;
      spheres.count = n;
      spheres.instanceMatrix.needsUpdate = true;
      spheres.boundingSphere = null;
      lines.geometry.attributes.position.needsUpdate = true;
      lines.geometry.setDrawRange(0, n * (per / 3));
      this.dirty = false;
    },
    count: () => count,
  };
}
