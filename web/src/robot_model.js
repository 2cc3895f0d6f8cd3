// Three.js models of the arm and its tools, built from the host's robot and
// tool descriptions: one object per link, each revolute joint a pivot that
// turns its child link about the joint's axis, the visuals from the STL
// meshes that the asset server serves. Lengths in metres (the description's
// own units), angles handed in as degrees.
import * as THREE from 'three';
import { STLLoader } from 'three/examples/jsm/loaders/STLLoader.js';

const loader = new STLLoader();
const geometryCache = new Map();

// One request per mesh file, shared by every model that shows it.
export function loadGeometry(url) {
  if (!geometryCache.has(url)) {
    const p = loader.loadAsync(url).then((g) => { g.computeVertexNormals(); return g; });
    p.catch(() => geometryCache.delete(url));
    geometryCache.set(url, p);
  }
  return geometryCache.get(url);
}

const vec3 = (a, d = 0) => (Array.isArray(a) && a.length === 3 ? a.map((v) => Number(v) || 0) : [d, d, d]);

// Applies a URDF origin {xyz, rpy}: rotation Rz(yaw)·Ry(pitch)·Rx(roll).
export function applyOrigin(obj, origin) {
  const xyz = vec3(origin && origin.xyz);
  const rpy = vec3(origin && origin.rpy);
  obj.position.set(xyz[0], xyz[1], xyz[2]);
  obj.rotation.set(rpy[0], rpy[1], rpy[2], 'ZYX');
}

// A model file's colours are display (sRGB) values, as every robot viewer
// reads them; three.js would take bare numbers as linear and wash them out.
function colorOf(rgba) {
  const c = Array.isArray(rgba) && rgba.length >= 3 ? rgba : [0.8, 0.8, 0.8, 1];
  return new THREE.Color().setRGB(Number(c[0]) || 0, Number(c[1]) || 0, Number(c[2]) || 0, THREE.SRGBColorSpace);
}

const HIGHLIGHT = new THREE.Color().setRGB(0.95, 0.15, 0.1, THREE.SRGBColorSpace);

// Builds the link tree. `joints` are {name, parent, child, origin, axis,
// type, mimic}; links no joint moves hang from the model's root.
function buildTree(links, joints, opts) {
  const root = new THREE.Group();
  const linkObj = new Map();
  const visuals = new Map();
  for (const link of links || []) {
    const g = new THREE.Group();
    g.name = String(link.name);
    linkObj.set(link.name, g);
  }
  const pivots = new Map();
  const children = new Set();
  for (const j of joints || []) {
    const parent = linkObj.get(j.parent);
    const child = linkObj.get(j.child);
    if (!parent || !child) continue;
    const frame = new THREE.Group();
    applyOrigin(frame, j.origin);
    const pivot = new THREE.Group();
    frame.add(pivot);
    pivot.add(child);
    parent.add(frame);
    children.add(j.child);
    const axis = new THREE.Vector3(...vec3(j.axis)).normalize();
    if (axis.lengthSq() === 0) axis.set(0, 0, 1);
    pivots.set(j.name, { pivot, axis, joint: j });
  }
  for (const [name, g] of linkObj) if (!children.has(name)) root.add(g);

  const pending = [];
  for (const link of links || []) {
    if (!link.mesh) continue;
    const holder = new THREE.Group();
    applyOrigin(holder, link.visual_origin);
    if (link.mesh_scale) holder.scale.set(...vec3(link.mesh_scale, 1));
    linkObj.get(link.name).add(holder);
    const base = colorOf(link.color);
    const material = new THREE.MeshStandardMaterial({
      color: base, metalness: 0.1, roughness: 0.6,
      transparent: opts.ghost, opacity: opts.ghost ? 0.35 : 1, depthWrite: !opts.ghost,
    });
    const hidden = new THREE.MeshBasicMaterial({ visible: false });
    visuals.set(link.name, { material, base, holder, hidden, parts: link.parts });
    const url = opts.meshUrl(link.mesh);
    pending.push(loadGeometry(url).then((geometry) => {
      let geom = geometry;
      let materials = material;
      if (Array.isArray(link.parts) && link.parts.length > 1) {
        geom = geometry.clone();
        geom.clearGroups();
        for (const part of link.parts) {
          geom.addGroup(part.start * 3, part.count * 3, part.role === 'bracket' ? 1 : 0);
        }
        materials = [material, hidden];
      }
      const mesh = new THREE.Mesh(geom, materials);
      mesh.name = `${link.name}:visual`;
      mesh.userData.link = link.name;
      holder.add(mesh);
      return mesh;
    }).catch((err) => { opts.onError && opts.onError(link.mesh, err); return null; }));
  }
  return { root, linkObj, visuals, pivots, ready: Promise.all(pending) };
}

function setHighlight(visuals, names) {
  const set = new Set(names || []);
  for (const [name, v] of visuals) {
    v.material.color.copy(set.has(name) ? HIGHLIGHT : v.base);
    v.material.emissive && v.material.emissive.setRGB(set.has(name) ? 0.4 : 0, 0, 0);
  }
}

// The arm: `setJoints` takes the robot's six joint angles in degrees; each
// revolute joint turns by (angle − its offset).
export function buildArm(desc, opts = {}) {
  const tree = buildTree(desc.links, (desc.joints || []).map((j) => ({ ...j, type: 'revolute' })),
                         { ghost: Boolean(opts.ghost), meshUrl: opts.meshUrl || ((m) => m), onError: opts.onError });
  const order = (desc.joints || []).map((j) => j.name);
  const offsets = Array.isArray(desc.joint_offsets_deg) ? desc.joint_offsets_deg : [0, 0, 0, 0, 0, 0];
  const last = desc.joints && desc.joints.length ? desc.joints[desc.joints.length - 1].child : null;
  const flange = (last && tree.linkObj.get(last)) || tree.root;
  let joints = null;
  return {
    root: tree.root,
    ready: tree.ready,
    flange,
    linkNames: [...tree.linkObj.keys()],
    setJoints(deg) {
      if (!Array.isArray(deg)) return;
      joints = deg.slice();
      order.forEach((name, i) => {
        const p = tree.pivots.get(name);
        if (!p || typeof deg[i] !== 'number') return;
        p.pivot.quaternion.setFromAxisAngle(p.axis, THREE.MathUtils.degToRad(deg[i] - (Number(offsets[i]) || 0)));
      });
    },
    joints: () => joints,
    highlight(names) { setHighlight(tree.visuals, names); },
  };
}

// A tool: mounted on the flange at its mount offset and the mount yaw about
// the flange's axis; `setDrive` turns the drive joint to an angle in degrees
// and every joint that mimics it by multiplier × angle + offset (radians).
export function buildTool(desc, opts = {}) {
  const tree = buildTree(desc.links, desc.joints || [],
                         { ghost: Boolean(opts.ghost), meshUrl: opts.meshUrl || ((m) => m), onError: opts.onError });
  const yaw = new THREE.Group();
  const mount = new THREE.Group();
  applyOrigin(mount, { xyz: desc.mount_xyz, rpy: desc.mount_rpy });
  yaw.add(mount);
  mount.add(tree.root);
  const fixed = new Set((desc.joints || []).filter((j) => j.type === 'fixed').map((j) => j.name));
  function turn(name, rad) {
    const p = tree.pivots.get(name);
    if (p && !fixed.has(name)) p.pivot.quaternion.setFromAxisAngle(p.axis, rad);
  }
  return {
    root: yaw,
    ready: tree.ready,
    kind: opts.kind,
    desc,
    setMountYaw(deg) { yaw.rotation.set(0, 0, THREE.MathUtils.degToRad(Number(deg) || 0)); },
    setDrive(deg) {
      const rad = THREE.MathUtils.degToRad(Number(deg) || 0);
      if (desc.drive_joint) turn(desc.drive_joint, rad);
      for (const j of desc.joints || []) {
        if (j.mimic && j.mimic.joint === desc.drive_joint) {
          turn(j.name, (Number(j.mimic.multiplier ?? 1) || 0) * rad + (Number(j.mimic.offset) || 0));
        }
      }
    },
    showBracket(on) {
      for (const v of tree.visuals.values()) {
        v.holder.traverse((o) => {
          if (o.isMesh && Array.isArray(o.material)) o.material[1] = on ? v.material : v.hidden;
        });
      }
    },
    setActive(on) {
      for (const v of tree.visuals.values()) v.material.emissive && v.material.emissive.setRGB(0, on ? 0.25 : 0, 0);
    },
    highlight(names) { setHighlight(tree.visuals, names); },
  };
}
