#include "robot_model/self_collision.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "arm/arm_description.h"
#include "common/angles.h"
#include "common/console.h"
#include "common/json_values.h"
#include "common/utf8.h"
#include "foundation/translations.h"
#include "robot_model/gripper_config.h"
#include "robot_model/stl_mesh.h"
#include "robot_model/triangle_test.h"
#include "robot_model/urdf_document.h"

namespace fs = std::filesystem;
using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::Vector3d;

namespace quorvel::robot_model {
namespace {

// One row of the tool table.
struct ToolKind {
  const char* kind;
  const char* prefix;
  const char* urdf;
  const char* mesh_folder;
  const char* unpaired_arm_link;
  bool mount_from_gripper_settings;  // MOUNT_XYZ and MOUNT_RPY plus the mount yaw
};
constexpr std::array<ToolKind, 2> TOOLS = {{
    {"gripper", "gripper:", "gripper.urdf", "gripper", "link6", true},
    {"suction", "suction:", "suction.urdf", "suction", "link6", false},
}};

// Rz(yaw) Ry(pitch) Rx(roll).
Matrix3d rpy_rotation(const Vec3Text& rpy) {
  return (Eigen::AngleAxisd(rpy[2], Vector3d::UnitZ()) * Eigen::AngleAxisd(rpy[1], Vector3d::UnitY()) *
          Eigen::AngleAxisd(rpy[0], Vector3d::UnitX()))
      .toRotationMatrix();
}

Matrix4d transform_of(const UrdfOrigin& o) {
  Matrix4d t = Matrix4d::Identity();
  t.topLeftCorner<3, 3>() = rpy_rotation(o.rpy);
  t.topRightCorner<3, 1>() = Vector3d(o.xyz[0], o.xyz[1], o.xyz[2]);
  return t;
}

Matrix4d rotation_about(const Vector3d& unit_axis, double angle) {
  Matrix4d t = Matrix4d::Identity();
  t.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, unit_axis).toRotationMatrix();
  return t;
}

Vector3d unit_axis(const Vec3Text& axis, const std::string& joint) {
  const Vector3d a(axis[0], axis[1], axis[2]);
  const double n = a.norm();
  if (!(n > 0) || !std::isfinite(n)) throw std::runtime_error("joint " + joint + " has no axis direction");
  return a / n;
}

// The last component of a mesh path ("package://x/meshes/visual/a.STL" -> "a.STL").
std::string file_name_of(const std::string& filename) {
  const std::size_t slash = filename.rfind('/');
  return slash == std::string::npos ? filename : filename.substr(slash + 1);
}

}  // namespace

// --- the model --------------------------------------------------------------

// Rounding in the transforms moves a point by far less than this; node
// boxes grown by it contain every world triangle below them, seen from
// either link.
constexpr double NODE_MARGIN = 1e-9;

// A node of a link's box tree: the box (in the mesh's frame) around the
// triangles at tree positions [begin, end), grown by NODE_MARGIN; a leaf has
// no children.
struct Node {
  Vector3d centre, half;             // the grown box, mesh frame
  std::uint32_t begin = 0, end = 0;  // tree positions
  std::int32_t left = -1, right = -1;
  bool leaf() const { return left < 0; }
};

// The indexed triangles of one mesh as links use it (scaled, or as its box),
// shared by every link that names the same file in the same form.
struct Geometry {
  // Three per triangle, in the mesh's own frame, the triangles in the order
  // of the box tree's leaves (so that a leaf's triangles lie together).
  std::vector<Vector3d> vertices;
  std::array<Vector3d, 8> corners;
  Vector3d centre = Vector3d::Zero();
  double radius = 0;
  // The mesh's index of each triangle, and the tree (root first); nodes
  // hold ranges of tree positions.
  std::vector<std::uint32_t> order;
  std::vector<Node> nodes;
  std::size_t size() const { return vertices.size() / 3; }
};

// What a link has of geometry: where its mesh sits in it, and the mesh.
struct LinkGeometry {
  Matrix4d visual = Matrix4d::Identity();
  std::shared_ptr<const Geometry> mesh;
};

// A joint of the arm: a revolute joint turns its child by one of the joint
// angles, a fixed joint carries its child along with its parent.
struct ArmJoint {
  int parent = -1, child = -1;
  Matrix4d fixed = Matrix4d::Identity();
  Vector3d axis = Vector3d::UnitZ();
  int angle = -1;  // index of the joint angle that turns it; -1 for a fixed joint
};

struct ToolJoint {
  std::string name;
  bool movable = false;
  int parent = -1, child = -1;  // tool link indices
  Matrix4d fixed = Matrix4d::Identity();
  Vector3d axis = Vector3d::UnitZ();
  int mimic = -1;  // index of the mimicked joint, -1 for none or an unknown name
  bool has_mimic = false;
  double multiplier = 1, offset = 0;
};

struct ToolModel {
  const ToolKind* kind = nullptr;
  std::vector<int> link_ids;  // model link id of each tool link (prefixed name)
  std::vector<ToolJoint> joints;
  int drive = -1;  // index in joints; -1: the tool is always at rest
  std::vector<std::pair<int, int>> pairs, camera_less_pairs;
};

struct SelfCollisionModel::Model {
  std::vector<std::string> names;                     // link id -> name (tool links prefixed)
  std::unordered_map<std::string, int> ids;           // name -> link id
  std::vector<std::optional<LinkGeometry>> geometry;  // link id -> geometry
  std::vector<std::optional<LinkGeometry>> camera_less;
  std::vector<ArmJoint> joints;  // revolute and fixed, in file order
  std::size_t angle_count = 0;   // the revolute joints among them
  std::vector<std::pair<int, int>> pairs;
  std::vector<ToolModel> tools;
  int link6 = -1;

  int id_of(const std::string& name) {
    const auto [it, added] = ids.emplace(name, static_cast<int>(names.size()));
    if (added) {
      names.push_back(name);
      geometry.emplace_back();
      camera_less.emplace_back();
    }
    return it->second;
  }
};

namespace {

using Model = SelfCollisionModel::Model;

constexpr std::size_t CLUSTER_SIZE = 8;

std::array<Vector3d, 8> box_corners(const Vector3d& lo, const Vector3d& hi) {
  std::array<Vector3d, 8> out;
  for (int c = 0; c < 8; ++c) {
    out[static_cast<std::size_t>(c)] =
        Vector3d(c & 1 ? hi.x() : lo.x(), c & 2 ? hi.y() : lo.y(), c & 4 ? hi.z() : lo.z());
  }
  return out;
}

// The box tree over order[begin, end): nodes split at the median of the
// triangle centroids along the widest axis, down to leaves of CLUSTER_SIZE
// or fewer triangles. Returns the node's index.
int build_tree(Geometry& g, std::size_t begin, std::size_t end) {
  auto centroid = [&](std::uint32_t t) {
    return (g.vertices[3 * t] + g.vertices[3 * t + 1] + g.vertices[3 * t + 2]) / 3.0;
  };
  Vector3d lo = Vector3d::Constant(std::numeric_limits<double>::infinity()), hi = -lo;
  Vector3d clo = lo, chi = hi;
  for (std::size_t i = begin; i < end; ++i) {
    for (std::size_t v = 0; v < 3; ++v) {
      const Vector3d& p = g.vertices[3 * g.order[i] + v];
      lo = lo.cwiseMin(p);
      hi = hi.cwiseMax(p);
    }
    clo = clo.cwiseMin(centroid(g.order[i]));
    chi = chi.cwiseMax(centroid(g.order[i]));
  }
  const int index = static_cast<int>(g.nodes.size());
  g.nodes.push_back({(lo + hi) / 2, ((hi - lo) / 2).array() + NODE_MARGIN, static_cast<std::uint32_t>(begin),
                     static_cast<std::uint32_t>(end), -1, -1});
  if (end - begin <= CLUSTER_SIZE) return index;
  Eigen::Index axis = 0;
  (chi - clo).maxCoeff(&axis);
  const std::size_t mid = begin + (end - begin) / 2;
  std::nth_element(g.order.begin() + static_cast<std::ptrdiff_t>(begin),
                   g.order.begin() + static_cast<std::ptrdiff_t>(mid),
                   g.order.begin() + static_cast<std::ptrdiff_t>(end), [&](std::uint32_t a, std::uint32_t b) {
                     const double ca = centroid(a)[axis], cb = centroid(b)[axis];
                     return ca < cb || (ca == cb && a < b);
                   });
  const int left = build_tree(g, begin, mid);
  const int right = build_tree(g, mid, end);
  g.nodes[static_cast<std::size_t>(index)].left = left;
  g.nodes[static_cast<std::size_t>(index)].right = right;
  return index;
}

std::shared_ptr<const Geometry> make_geometry(const TriangleList& triangles) {
  auto shared = std::make_shared<Geometry>();
  Geometry& g = *shared;
  g.vertices.resize(3 * triangles.size());
  Vector3d lo = Vector3d::Constant(std::numeric_limits<double>::infinity()), hi = -lo;
  for (std::size_t k = 0; k < triangles.size(); ++k) {
    for (int v = 0; v < 3; ++v) {
      g.vertices[3 * k + static_cast<std::size_t>(v)] = triangles[k][v];
      lo = lo.cwiseMin(triangles[k][v]);
      hi = hi.cwiseMax(triangles[k][v]);
    }
  }
  g.corners = box_corners(lo, hi);
  g.centre = (lo + hi) / 2;
  g.radius = (hi - lo).norm() / 2;
  g.order.resize(triangles.size());
  for (std::size_t k = 0; k < triangles.size(); ++k) g.order[k] = static_cast<std::uint32_t>(k);
  if (triangles.empty()) return shared;
  build_tree(g, 0, triangles.size());
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    for (int v = 0; v < 3; ++v) g.vertices[3 * i + static_cast<std::size_t>(v)] = triangles[g.order[i]][v];
  }
  return shared;
}

// The 12 triangles (two per face) of the box around a mesh.
TriangleList box_triangles(const TriangleList& mesh) {
  Vector3d lo = Vector3d::Constant(std::numeric_limits<double>::infinity()), hi = -lo;
  for (const Triangle& t : mesh) {
    for (const Vector3d& v : t) {
      lo = lo.cwiseMin(v);
      hi = hi.cwiseMax(v);
    }
  }
  return box_mesh(lo, hi);
}

// The meshes of one build: each file read once and each form of it indexed
// once, however many links name it, so that a file named by many links costs
// one copy. Held while the model is built; the model keeps the indexed forms.
class MeshStore {
 public:
  enum class Form { mesh, box, camera_less };

  explicit MeshStore(const SelfCollisionOptions::MeshReader& read) : read_(read) {}

  // The triangles of a mesh file that holds at least one, or nothing.
  const TriangleList* triangles(const fs::path& file) {
    auto it = read_files_.find(file.native());
    if (it == read_files_.end()) {
      std::optional<TriangleList> mesh = read_ ? read_(file) : read_binary_stl(file);
      if (mesh && mesh->empty()) mesh.reset();
      it = read_files_.emplace(file.native(), std::move(mesh)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  // The indexed form of a file's mesh as `make` gives it the first time it
  // is asked for (null for none); `scale` and `reference` are what the form
  // depends on besides the file.
  std::shared_ptr<const Geometry> shape(const fs::path& file, Form form, const Vec3Text& scale,
                                        const Vec3Text& reference,
                                        const std::function<std::shared_ptr<const Geometry>()>& make) {
    Key key{file.native(), form, scale, reference};
    auto it = shapes_.find(key);
    if (it == shapes_.end()) it = shapes_.emplace(std::move(key), make()).first;
    return it->second;
  }

 private:
  using Key = std::tuple<std::string, Form, Vec3Text, Vec3Text>;
  const SelfCollisionOptions::MeshReader& read_;
  std::map<std::string, std::optional<TriangleList>, std::less<>> read_files_;
  std::map<Key, std::shared_ptr<const Geometry>> shapes_;
};

// Builds one tool into the model; false when the tool yields nothing.
bool build_tool(Model& model, MeshStore& meshes, const ToolKind& kind, const fs::path& asset_root,
                const std::vector<int>& arm_with_geometry) {
  const fs::path urdf = asset_root / "assets" / "urdf" / kind.urdf;
  std::error_code ec;
  if (!fs::exists(urdf, ec)) return false;
  const UrdfDocument doc = read_urdf(urdf);

  const UrdfJoint* camera = nullptr;
  for (const UrdfJoint& j : doc.joints) {
    if (j.child && *j.child == "camera_link") {
      camera = &j;
      break;
    }
  }
  const std::string prefix = kind.prefix;
  const fs::path mesh_dir = asset_root / "assets" / "meshes" / kind.mesh_folder;

  ToolModel tool;
  tool.kind = &kind;
  std::map<std::string, int> local;  // tool link name -> index in tool.link_ids
  auto local_of = [&](const std::string& name) {
    const auto it = local.find(name);
    if (it != local.end()) return it->second;
    const int index = static_cast<int>(tool.link_ids.size());
    tool.link_ids.push_back(model.id_of(prefix + name));
    local.emplace(name, index);
    return index;
  };

  std::vector<int> with_geometry;
  for (const UrdfLink& link : doc.links) {
    if (!link.has_mesh || !link.mesh_filename) continue;
    const fs::path file = mesh_dir / utf8_path(file_name_of(*link.mesh_filename));
    const TriangleList* mesh = meshes.triangles(file);
    if (!mesh) continue;
    const bool is_camera = link.name == "camera_link";
    const Vec3Text scale = link.mesh_scale.value_or(Vec3Text{1, 1, 1});
    // The triangles as the link uses them: scaled, and the camera's as the
    // box around them.
    const auto formed = [&] {
      TriangleList t = *mesh;
      if (link.mesh_scale) {
        for (Triangle& tri : t) {
          for (Vector3d& v : tri) v = Vector3d(v.x() * scale[0], v.y() * scale[1], v.z() * scale[2]);
        }
      }
      return is_camera ? box_triangles(t) : t;
    };
    const Matrix4d visual = transform_of(link.visual_origin);
    const int id = tool.link_ids[static_cast<std::size_t>(local_of(link.name))];
    if (camera && camera->parent && link.name == *camera->parent) {
      const Vec3Text& ref = camera->origin.xyz;
      auto camera_less = meshes.shape(file, MeshStore::Form::camera_less, scale, ref, [&] {
        std::shared_ptr<const Geometry> none;
        const auto parts = split_mesh_parts(*mesh, file, Vector3d(ref[0], ref[1], ref[2]));
        if (!parts) return none;
        const TriangleList all = formed();
        TriangleList kept;
        for (const MeshPart& p : *parts) {
          if (p.role == "bracket") continue;
          kept.insert(kept.end(), all.begin() + static_cast<std::ptrdiff_t>(p.start),
                      all.begin() + static_cast<std::ptrdiff_t>(p.start + p.count));
        }
        return !kept.empty() && kept.size() < all.size() ? make_geometry(kept) : none;
      });
      if (camera_less) model.camera_less[static_cast<std::size_t>(id)] = LinkGeometry{visual, camera_less};
    }
    const MeshStore::Form form = is_camera ? MeshStore::Form::box : MeshStore::Form::mesh;
    model.geometry[static_cast<std::size_t>(id)] =
        LinkGeometry{visual, meshes.shape(file, form, scale, {}, [&] {
                       return link.mesh_scale || is_camera ? make_geometry(formed()) : make_geometry(*mesh);
                     })};
    with_geometry.push_back(id);
  }
  if (with_geometry.empty()) return false;

  std::map<std::string, int> joint_index;
  for (const UrdfJoint& j : doc.joints) {
    if (j.type != "revolute" && j.type != "continuous" && j.type != "fixed") continue;
    if (!j.parent || !j.child) throw std::runtime_error("joint " + j.name + " lacks a parent or child link");
    ToolJoint t;
    t.name = j.name;
    t.movable = j.type != "fixed";
    t.parent = local_of(*j.parent);
    t.child = local_of(*j.child);
    t.fixed = transform_of(j.origin);
    if (t.movable) t.axis = unit_axis(j.axis, j.name);
    if (j.mimic) {
      t.has_mimic = true;
      t.multiplier = j.mimic->multiplier;
      t.offset = j.mimic->offset;
    }
    joint_index.emplace(j.name, static_cast<int>(tool.joints.size()));
    tool.joints.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < tool.joints.size(); ++i) {
    ToolJoint& t = tool.joints[i];
    if (t.movable && !t.has_mimic && tool.drive < 0) tool.drive = static_cast<int>(i);
  }
  for (const UrdfJoint& j : doc.joints) {
    if (!j.mimic) continue;
    const auto self = joint_index.find(j.name);
    const auto target = joint_index.find(j.mimic->joint);
    if (self != joint_index.end() && target != joint_index.end()) {
      tool.joints[static_cast<std::size_t>(self->second)].mimic = target->second;
    }
  }

  std::sort(with_geometry.begin(), with_geometry.end(), [&](int a, int b) {
    return model.names[static_cast<std::size_t>(a)] < model.names[static_cast<std::size_t>(b)];
  });
  const std::string camera_name = prefix + "camera_link";
  for (int t : with_geometry) {
    for (int a : arm_with_geometry) {
      if (model.names[static_cast<std::size_t>(a)] == kind.unpaired_arm_link) continue;
      tool.pairs.emplace_back(t, a);
      if (model.names[static_cast<std::size_t>(t)] != camera_name) {
        tool.camera_less_pairs.emplace_back(t, a);
      }
    }
  }
  model.tools.push_back(std::move(tool));
  return true;
}

}  // namespace

// --- building ---------------------------------------------------------------

SelfCollisionModel::SelfCollisionModel(SelfCollisionOptions options) : options_(std::move(options)) {
  if (!options_.log) options_.log = [](std::string_view line) { print_line(line); };
}

SelfCollisionModel::~SelfCollisionModel() = default;

const SelfCollisionModel::Model* SelfCollisionModel::model() {
  if (built_.load(std::memory_order_acquire)) return model_.get();
  std::lock_guard<std::mutex> lock(build_lock_);
  if (built_.load(std::memory_order_relaxed)) return model_.get();
  auto log_skip = [&](std::string_view kind, std::string_view err) {
    options_.log(std::string(translations::VIZ_LOG) +
                 translations::tr("log_viz_collision_skipped",
                                  {{"kind", std::string(kind)}, {"err", std::string(err)}}));
  };
  try {
    if (!options_.asset_root) throw std::runtime_error("no asset folder given");
    const fs::path root = options_.asset_root();
    auto m = std::make_unique<Model>();
    MeshStore meshes(options_.read_mesh);
    const UrdfDocument arm = read_urdf(root / "assets" / "urdf" / "quorvel1_urdf_1113.urdf");
    const fs::path mesh_dir = root / "assets" / "meshes" / "visual";
    std::vector<int> with_geometry;
    for (const UrdfLink& link : arm.links) {
      const int id = m->id_of(link.name);
      if (!link.has_mesh || !link.mesh_filename) continue;
      const fs::path file = mesh_dir / utf8_path(file_name_of(*link.mesh_filename));
      const TriangleList* mesh = meshes.triangles(file);
      if (!mesh) continue;
      m->geometry[static_cast<std::size_t>(id)] = LinkGeometry{
          transform_of(link.visual_origin),
          meshes.shape(file, MeshStore::Form::mesh, {1, 1, 1}, {}, [&] { return make_geometry(*mesh); })};
      with_geometry.push_back(id);
    }
    std::set<std::pair<int, int>> adjacent;
    for (const UrdfJoint& j : arm.joints) {
      const bool revolute = j.type == "revolute";
      if (!revolute && j.type != "fixed") continue;
      if (!j.parent || !j.child) throw UrdfError("joint " + j.name + " lacks a parent or child link");
      ArmJoint a;
      a.parent = m->id_of(*j.parent);
      a.child = m->id_of(*j.child);
      a.fixed = transform_of(j.origin);
      // Only the two ends of a revolute joint are never tested together; a
      // link fixed to another is tested against it like any other.
      if (revolute) {
        a.axis = unit_axis(j.axis, j.name);
        a.angle = static_cast<int>(m->angle_count++);
        adjacent.emplace(std::min(a.parent, a.child), std::max(a.parent, a.child));
      }
      m->joints.push_back(a);
    }
    if (m->angle_count > arm::JOINT_COUNT) {
      throw std::runtime_error("the arm file has " + std::to_string(m->angle_count) +
                               " revolute joints, more than the " + std::to_string(arm::JOINT_COUNT) +
                               " joint angles");
    }
    std::sort(with_geometry.begin(), with_geometry.end(), [&](int a, int b) {
      return m->names[static_cast<std::size_t>(a)] < m->names[static_cast<std::size_t>(b)];
    });
    for (std::size_t i = 0; i < with_geometry.size(); ++i) {
      for (std::size_t k = i + 1; k < with_geometry.size(); ++k) {
        const int a = with_geometry[i], b = with_geometry[k];
        if (adjacent.count({std::min(a, b), std::max(a, b)})) continue;
        m->pairs.emplace_back(a, b);
      }
    }
    if (m->pairs.empty()) throw std::runtime_error(std::string(NO_PAIRS_ERROR));
    const auto link6 = m->ids.find("link6");
    m->link6 = link6 == m->ids.end() ? -1 : link6->second;

    for (const ToolKind& kind : TOOLS) {
      try {
        build_tool(*m, meshes, kind, root, with_geometry);
      } catch (const std::exception& e) {
        log_skip(kind.kind, e.what());
      }
    }
    model_ = std::move(m);
  } catch (const std::exception& e) {
    // No line is logged: the model is off, and error_message() tells why.
    error_ = e.what();
  }
  built_.store(true, std::memory_order_release);
  return model_.get();
}

bool SelfCollisionModel::available() { return model() != nullptr; }

std::optional<std::string> SelfCollisionModel::error_message() {
  model();
  return error_;
}

// --- tool state ---------------------------------------------------------------

void SelfCollisionModel::set_tool_state(const nlohmann::ordered_json& kind, bool loaded,
                                        const nlohmann::ordered_json& angle_deg,
                                        const nlohmann::ordered_json& mount_yaw_deg, bool camera) {
  std::lock_guard<std::mutex> lock(state_lock_);
  std::optional<std::string> k;
  if (kind.is_string()) {
    const auto& text = kind.get_ref<const std::string&>();
    if (text == "gripper" || text == "suction") k = text;
  }
  state_.kind = k;
  state_.loaded = loaded && k.has_value();
  state_.camera = camera;
  const std::optional<double> angle = number_of(angle_deg, NumberPolicy::settings);
  if (!angle || !std::isfinite(*angle)) return;
  state_.angle_deg = *angle;
  const std::optional<double> yaw = number_of(mount_yaw_deg, NumberPolicy::settings);
  if (!yaw || !std::isfinite(*yaw)) return;
  state_.mount_yaw_deg = *yaw;
}

ToolState SelfCollisionModel::tool_state() const { return state_copy(); }

ToolState SelfCollisionModel::state_copy() const {
  std::lock_guard<std::mutex> lock(state_lock_);
  return state_;
}

// --- checks -------------------------------------------------------------------

namespace {

const ToolModel* tool_for(const Model& m, const ToolState& s) {
  if (!s.loaded || !s.kind) return nullptr;
  for (const ToolModel& t : m.tools) {
    if (*s.kind == t.kind->kind) return &t;
  }
  return nullptr;
}

using Pose34 = Eigen::Matrix<double, 3, 4>;

// m * (v, 1), written out so that every path computes a vertex the same way.
Vector3d world_point(const Pose34& m, const Vector3d& v) {
  return Vector3d(m(0, 0) * v.x() + m(0, 1) * v.y() + m(0, 2) * v.z() + m(0, 3),
                  m(1, 0) * v.x() + m(1, 1) * v.y() + m(1, 2) * v.z() + m(1, 3),
                  m(2, 0) * v.x() + m(2, 1) * v.y() + m(2, 2) * v.z() + m(2, 3));
}

// Per-check data of one link: its geometry and where it is.
struct Placed {
  const Geometry* geometry = nullptr;
  Pose34 m;
  Vector3d centre;
  Box3 box;
};

// A node's box as the other link of a pair sees it: its centre in the other
// link's mesh frame and its half extent along that frame's axes.
struct NodeView {
  Vector3d centre, reach;
};

// World data of one link, computed as far as a check needs it: the world
// triangles (with their boxes) in tree order leaf by leaf, the box around
// the triangle boxes of each placed leaf, and when asked for, all world
// triangles in the mesh's order. A leaf or the whole set counts as placed
// when its stamp is that of the current check.
struct LinkWork {
  std::uint32_t all_stamp = 0;
  std::vector<std::uint32_t> leaf_stamp;  // by node
  std::vector<Box3> leaf_box;             // by node
  WorldTriangles tree;                    // tree order
  // The nodes as the other link of the pair being walked sees them, valid
  // where the stamp is that of the walk.
  std::vector<std::uint32_t> view_stamp;
  std::vector<NodeView> view;
  WorldTriangles world;

  void reset(const Geometry& g) {
    if (leaf_stamp.size() != g.nodes.size()) {
      leaf_stamp.assign(g.nodes.size(), 0);
      leaf_box.resize(g.nodes.size());
      view_stamp.assign(g.nodes.size(), 0);
      view.resize(g.nodes.size());
    }
    tree.vertices.resize(g.vertices.size());
    tree.boxes.resize(g.size());
  }
};

// Working memory of the checks on one thread, kept between calls so that a
// check allocates nothing once it has run before.
struct Scratch {
  std::uint32_t stamp = 0;  // of the current check
  // Link transforms (identity for links placed as the root of a joint) and
  // whether a joint placed the link; the tool's own links and joint values.
  std::vector<Matrix4d> transform;
  std::vector<char> placed;
  std::vector<Matrix4d> tool_local;
  std::vector<char> tool_placed;
  std::vector<int> joint_state;
  std::vector<double> joint_value;
  std::vector<Placed> links;
  std::vector<LinkWork> work;  // by link id
  std::vector<std::size_t> keep_a, keep_b;

  std::uint32_t walk = 0;  // of the pair being walked

  // A new stamp: nothing of an earlier check counts as placed.
  void next_check() {
    if (++stamp == 0) {
      for (LinkWork& w : work) {
        std::fill(w.leaf_stamp.begin(), w.leaf_stamp.end(), 0);
        w.all_stamp = 0;
      }
      stamp = 1;
    }
  }
  // A new walk stamp: no node view of an earlier pair counts.
  std::uint32_t next_walk() {
    if (++walk == 0) {
      for (LinkWork& w : work) std::fill(w.view_stamp.begin(), w.view_stamp.end(), 0);
      walk = 1;
    }
    return walk;
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

double tool_joint_value(const ToolModel& tool, const ToolState& s, int j, std::vector<int>& state,
                        std::vector<double>& value) {
  const auto u = static_cast<std::size_t>(j);
  if (state[u] == 2) return value[u];
  if (state[u] == 1) return 0.0;  // a mimic cycle
  state[u] = 1;
  const ToolJoint& joint = tool.joints[u];
  double v = 0.0;
  if (j == tool.drive) {
    v = s.angle_deg * DEG_TO_RAD;
  } else if (joint.has_mimic) {
    const double base = joint.mimic >= 0 ? tool_joint_value(tool, s, joint.mimic, state, value) : 0.0;
    v = joint.multiplier * base + joint.offset;
  }
  state[u] = 2;
  value[u] = v;
  return v;
}

// The link transforms of one check into w.transform and w.placed.
void place(const Model& m, std::span<const double> joints_deg, const ToolState& s, const ToolModel* tool,
           Scratch& w) {
  std::vector<Matrix4d>& transform = w.transform;
  std::vector<char>& placed = w.placed;
  transform.assign(m.names.size(), Matrix4d::Identity());
  placed.assign(m.names.size(), 0);
  for (const ArmJoint& j : m.joints) {
    const auto parent = static_cast<std::size_t>(j.parent), child = static_cast<std::size_t>(j.child);
    // A link not yet placed counts as the identity: the base stands at the
    // origin.
    if (!placed[parent]) {
      transform[parent] = Matrix4d::Identity();
      placed[parent] = 1;
    }
    transform[child] = transform[parent] * j.fixed;
    if (j.angle >= 0) {
      const auto i = static_cast<std::size_t>(j.angle);
      transform[child] *= rotation_about(j.axis, (joints_deg[i] - arm::JOINT_OFFSETS_DEG[i]) * DEG_TO_RAD);
    }
    placed[child] = 1;
  }
  if (!tool || m.link6 < 0 || !placed[static_cast<std::size_t>(m.link6)]) return;

  Matrix4d mount = Matrix4d::Identity();
  if (tool->kind->mount_from_gripper_settings) {
    Vec3Text rpy{MOUNT_RPY[0], MOUNT_RPY[1], MOUNT_RPY[2] + s.mount_yaw_deg * DEG_TO_RAD};
    mount.topLeftCorner<3, 3>() = rpy_rotation(rpy);
    mount.topRightCorner<3, 1>() = Vector3d(MOUNT_XYZ[0], MOUNT_XYZ[1], MOUNT_XYZ[2]);
  }
  const Matrix4d base = transform[static_cast<std::size_t>(m.link6)] * mount;
  const std::size_t n = tool->link_ids.size();
  std::vector<Matrix4d>& local = w.tool_local;
  std::vector<char>& tool_placed = w.tool_placed;
  local.assign(n, Matrix4d::Identity());
  tool_placed.assign(n, 0);
  w.joint_state.assign(tool->joints.size(), 0);
  w.joint_value.assign(tool->joints.size(), 0.0);
  for (std::size_t i = 0; i < tool->joints.size(); ++i) {
    const ToolJoint& j = tool->joints[i];
    const auto parent = static_cast<std::size_t>(j.parent), child = static_cast<std::size_t>(j.child);
    tool_placed[parent] = 1;
    Matrix4d t = local[parent] * j.fixed;
    if (j.movable && tool->drive >= 0) {
      t = t * rotation_about(j.axis,
                             tool_joint_value(*tool, s, static_cast<int>(i), w.joint_state, w.joint_value));
    }
    local[child] = t;
    tool_placed[child] = 1;
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (!tool_placed[k]) continue;
    const auto id = static_cast<std::size_t>(tool->link_ids[k]);
    transform[id] = base * local[k];
    placed[id] = 1;
  }
}

// Where link b's mesh frame lies in link a's: x_a = r * x_b + t.
struct Relative {
  Matrix3d r, abs_r;
  Vector3d t;
};

Relative relative(const Pose34& a, const Pose34& b) {
  Relative rel;
  const Matrix3d ra = a.leftCols<3>();
  rel.r = ra.transpose() * b.leftCols<3>();
  rel.t = ra.transpose() * (b.col(3) - a.col(3));
  rel.abs_r = rel.r.cwiseAbs();
  return rel;
}

// Node n of link b seen from link a, made on first use in the pair's walk.
const NodeView& view_in_a(LinkWork& wb, const Node& node, std::size_t n, const Relative& rel,
                          std::uint32_t walk) {
  if (wb.view_stamp[n] != walk) {
    wb.view[n] = {rel.r * node.centre + rel.t, rel.abs_r * node.half};
    wb.view_stamp[n] = walk;
  }
  return wb.view[n];
}

// Node n of link a seen from link b.
const NodeView& view_in_b(LinkWork& wa, const Node& node, std::size_t n, const Relative& rel,
                          std::uint32_t walk) {
  if (wa.view_stamp[n] != walk) {
    wa.view[n] = {rel.r.transpose() * (node.centre - rel.t), rel.abs_r.transpose() * node.half};
    wa.view_stamp[n] = walk;
  }
  return wa.view[n];
}

// False only when the (grown) boxes of two nodes are apart along an axis of
// either link's frame. The rounding of the views is far below the margin
// the boxes are grown by.
bool nodes_may_touch(const Node& a, const NodeView& b_in_a, const Node& b, const NodeView& a_in_b) {
  bool apart = false;
  for (int i = 0; i < 3; ++i) {
    apart |= std::abs(b_in_a.centre[i] - a.centre[i]) > a.half[i] + b_in_a.reach[i];
    apart |= std::abs(a_in_b.centre[i] - b.centre[i]) > b.half[i] + a_in_b.reach[i];
  }
  return !apart;
}

// !boxes_overlap without a branch.
bool boxes_apart(const Box3& a, const Box3& b) {
  bool apart = false;
  for (int i = 0; i < 3; ++i) {
    apart |= a.lo[i] > b.hi[i];
    apart |= b.lo[i] > a.hi[i];
  }
  return apart;
}

// The world triangles of leaf n, their boxes and the box around those.
void ensure_leaf_world(const Placed& p, LinkWork& w, std::size_t n, std::uint32_t stamp) {
  if (w.leaf_stamp[n] == stamp) return;
  const Geometry& g = *p.geometry;
  const Node& node = g.nodes[n];
  Vector3d lo = Vector3d::Constant(std::numeric_limits<double>::infinity()), hi = -lo;
  bool number = true;
  for (std::size_t t = node.begin; t < node.end; ++t) {
    for (std::size_t v = 3 * t; v < 3 * t + 3; ++v) {
      w.tree.vertices[v] = world_point(p.m, g.vertices[v]);
    }
    const Vector3d* tri = w.tree.triangle(t);
    Box3& box = w.tree.boxes[t];
    box = {tri[0].cwiseMin(tri[1]).cwiseMin(tri[2]), tri[0].cwiseMax(tri[1]).cwiseMax(tri[2])};
    number = number && !box.lo.hasNaN() && !box.hi.hasNaN();
    lo = lo.cwiseMin(box.lo);
    hi = hi.cwiseMax(box.hi);
  }
  // The leaf's box holds every triangle box of it, so a triangle box apart
  // from it is apart from all of them. A box that is not a number overlaps
  // everything; so must the leaf's box then.
  w.leaf_box[n] = number ? Box3{lo, hi}
                         : Box3{Vector3d::Constant(-std::numeric_limits<double>::infinity()),
                                Vector3d::Constant(std::numeric_limits<double>::infinity())};
  w.leaf_stamp[n] = stamp;
}

// All world triangles of a link with the box around them.
const WorldTriangles& world_of(Scratch& s, std::size_t id) {
  const Placed& p = s.links[id];
  LinkWork& w = s.work[id];
  if (w.all_stamp != s.stamp) {
    const Geometry& g = *p.geometry;
    for (std::size_t n = 0; n < g.nodes.size(); ++n) {
      if (g.nodes[n].leaf()) ensure_leaf_world(p, w, n, s.stamp);
    }
    w.world.vertices.resize(g.vertices.size());
    w.world.boxes.resize(g.size());
    for (std::size_t i = 0; i < g.size(); ++i) {
      const std::size_t t = g.order[i];
      for (std::size_t v = 0; v < 3; ++v) w.world.vertices[3 * t + v] = w.tree.vertices[3 * i + v];
      w.world.boxes[t] = w.tree.boxes[i];
    }
    Vector3d lo = Vector3d::Constant(std::numeric_limits<double>::infinity()), hi = -lo;
    for (const Box3& b : w.world.boxes) {
      lo = lo.cwiseMin(b.lo);
      hi = hi.cwiseMax(b.hi);
    }
    w.world.all = {lo, hi};
    w.all_stamp = s.stamp;
  }
  return w.world;
}

// The number of intersecting triangle pairs of links a and b: the pairs
// whose world boxes overlap and that the separating-axis test finds
// touching. The two box trees are walked together and only the triangles
// of leaves whose (grown) boxes may touch are placed; of two such leaves,
// only triangles whose boxes reach the other leaf's box are paired. An
// intersecting pair always lies in such a pair of leaves and passes that
// filter, so the count is that of testing every pair. With stop_at_first
// the count ends at 1.
std::size_t count_by_trees(Scratch& s, std::size_t ia, std::size_t ib, bool stop_at_first) {
  const Placed& pa = s.links[ia];
  const Placed& pb = s.links[ib];
  LinkWork& wa = s.work[ia];
  LinkWork& wb = s.work[ib];
  const Geometry& ga = *pa.geometry;
  const Geometry& gb = *pb.geometry;
  const Relative rel = relative(pa.m, pb.m);
  const std::uint32_t walk = s.next_walk();
  struct NodePair {
    std::uint32_t a, b;
  };
  auto may_touch = [&](NodePair p) {
    const Node& a = ga.nodes[p.a];
    const Node& b = gb.nodes[p.b];
    return nodes_may_touch(a, view_in_a(wb, b, p.b, rel, walk), b, view_in_b(wa, a, p.a, rel, walk));
  };
  // The stack holds node pairs that may touch. Each step takes one pair and
  // adds at most two, so it never holds more than the two trees' depths
  // together: far below this for any mesh. Pairs are pushed without a
  // branch on the test, which the walk could not predict.
  NodePair stack[128];
  std::size_t top = 0;
  stack[0] = {0, 0};
  top += may_touch(stack[0]);
  std::size_t count = 0;
  while (top > 0) {
    const auto [na, nb] = stack[--top];
    const Node& a = ga.nodes[na];
    const Node& b = gb.nodes[nb];
    if (a.leaf() && b.leaf()) {
      ensure_leaf_world(pa, wa, na, s.stamp);
      ensure_leaf_world(pb, wb, nb, s.stamp);
      const Box3& box_a = wa.leaf_box[na];
      const Box3& box_b = wb.leaf_box[nb];
      if (boxes_apart(box_a, box_b)) continue;
      std::uint32_t keep_a[CLUSTER_SIZE], keep_b[CLUSTER_SIZE];
      std::size_t kept_a = 0, kept_b = 0;
      for (std::uint32_t t = a.begin; t < a.end; ++t) {
        keep_a[kept_a] = t;
        kept_a += !boxes_apart(wa.tree.boxes[t], box_b);
      }
      if (kept_a == 0) continue;
      for (std::uint32_t t = b.begin; t < b.end; ++t) {
        keep_b[kept_b] = t;
        kept_b += !boxes_apart(wb.tree.boxes[t], box_a);
      }
      NodePair close[CLUSTER_SIZE * CLUSTER_SIZE];
      std::size_t n_close = 0;
      for (std::size_t i = 0; i < kept_a; ++i) {
        const Box3& ba = wa.tree.boxes[keep_a[i]];
        for (std::size_t k = 0; k < kept_b; ++k) {
          close[n_close] = {keep_a[i], keep_b[k]};
          n_close += !boxes_apart(ba, wb.tree.boxes[keep_b[k]]);
        }
      }
      for (std::size_t c = 0; c < n_close; ++c) {
        if (!triangles_intersect(wa.tree.triangle(close[c].a), wb.tree.triangle(close[c].b))) continue;
        ++count;
        if (stop_at_first) return count;
      }
      continue;
    }
    // Descend the node with more triangles (a leaf is never split).
    NodePair first, second;
    if (!a.leaf() && (b.leaf() || a.end - a.begin >= b.end - b.begin)) {
      first = {static_cast<std::uint32_t>(a.left), nb};
      second = {static_cast<std::uint32_t>(a.right), nb};
    } else {
      first = {na, static_cast<std::uint32_t>(b.left)};
      second = {na, static_cast<std::uint32_t>(b.right)};
    }
    stack[top] = second;
    top += may_touch(second);
    stack[top] = first;
    top += may_touch(first);
  }
  return count;
}

// Every link with geometry and a transform, placed for one check, into the
// thread's working memory.
void place_links(const Model* m, std::span<const double> joints_deg, const ToolState& s, Scratch& work) {
  if (joints_deg.size() < m->angle_count) {
    throw std::invalid_argument("self-collision check needs " + std::to_string(m->angle_count) +
                                " joint angles, got " + std::to_string(joints_deg.size()));
  }
  for (std::size_t i = 0; i < m->angle_count; ++i) {
    if (!std::isfinite(joints_deg[i])) {
      throw std::invalid_argument("self-collision check: joint angles must be finite numbers");
    }
  }
  work.next_check();
  place(*m, joints_deg, s, tool_for(*m, s), work);

  std::vector<Placed>& links = work.links;
  links.assign(m->names.size(), Placed{});
  if (work.work.size() < m->names.size()) work.work.resize(m->names.size());
  for (std::size_t id = 0; id < m->names.size(); ++id) {
    const std::optional<LinkGeometry>& link =
        (!s.camera && m->camera_less[id]) ? m->camera_less[id] : m->geometry[id];
    if (!link || !work.placed[id]) continue;
    const Geometry* g = link->mesh.get();
    Placed& l = links[id];
    l.geometry = g;
    const Matrix4d full = work.transform[id] * link->visual;
    l.m = full.topRows<3>();
    l.centre = world_point(l.m, g->centre);
    Vector3d lo = Vector3d::Constant(std::numeric_limits<double>::infinity()), hi = -lo;
    for (const Vector3d& c : g->corners) {
      const Vector3d w = world_point(l.m, c);
      lo = lo.cwiseMin(w);
      hi = hi.cwiseMax(w);
    }
    l.box = {lo, hi};
    work.work[id].reset(*g);
  }
}

}  // namespace

std::vector<PairHit> SelfCollisionModel::check_all(std::span<const double> joints_deg, bool first_only) {
  return hits(joints_deg, first_only, false);
}

std::vector<PairHit> SelfCollisionModel::hits(std::span<const double> joints_deg, bool first_only,
                                              bool stop_at_first) {
  const Model* m = model();
  if (!m) return {};
  const ToolState s = state_copy();
  const ToolModel* tool = tool_for(*m, s);
  Scratch& work = scratch();
  place_links(m, joints_deg, s, work);
  std::vector<Placed>& links = work.links;

  std::vector<PairHit> found;
  auto test = [&](const std::vector<std::pair<int, int>>& pairs) {
    for (const auto& [ia, ib] : pairs) {
      Placed& a = links[static_cast<std::size_t>(ia)];
      Placed& b = links[static_cast<std::size_t>(ib)];
      if (!a.geometry || !b.geometry) continue;
      if ((a.centre - b.centre).norm() > a.geometry->radius + b.geometry->radius) continue;
      if (!boxes_overlap(a.box, b.box)) continue;
      const auto ua = static_cast<std::size_t>(ia), ub = static_cast<std::size_t>(ib);
      // The tree search finds a hit exactly when the plain cascade does, and
      // counts as it does whenever the cascade works in one chunk (always
      // so when all pairs of the two links fit in one); otherwise a link pair
      // with hits is counted by the cascade itself.
      std::size_t count = 0;
      if (options_.plain_cascade) {
        count = count_intersections(world_of(work, ua), world_of(work, ub), work.keep_a, work.keep_b);
      } else if (stop_at_first || a.geometry->size() * b.geometry->size() <= CHUNK_PAIRS) {
        count = count_by_trees(work, ua, ub, stop_at_first);
      } else if (count_by_trees(work, ua, ub, true) > 0) {
        count = count_intersections(world_of(work, ua), world_of(work, ub), work.keep_a, work.keep_b);
      }
      if (count == 0) continue;
      found.push_back({{m->names[ua], m->names[ub]}, count});
      if (first_only) return true;
    }
    return false;
  };
  if (test(m->pairs)) return found;
  if (tool) test(s.camera ? tool->pairs : tool->camera_less_pairs);
  return found;
}

std::optional<LinkPair> SelfCollisionModel::check(std::span<const double> joints_deg) {
  // Only the pair is asked for: its count may stop at the first hit.
  const std::vector<PairHit> found = hits(joints_deg, true, true);
  if (found.empty()) return std::nullopt;
  return found.front().links;
}

std::vector<std::string> SelfCollisionModel::colliding_links(std::span<const double> joints_deg) {
  std::vector<std::string> out;
  for (const PairHit& h : check_all(joints_deg)) {
    for (const std::string* name : {&h.links.first, &h.links.second}) {
      if (std::find(out.begin(), out.end(), *name) == out.end()) out.push_back(*name);
    }
  }
  return out;
}

std::optional<WorldTriangles> SelfCollisionModel::world_triangles(std::span<const double> joints_deg,
                                                                  std::string_view link) {
  const Model* m = model();
  if (!m) return std::nullopt;
  Scratch& work = scratch();
  place_links(m, joints_deg, state_copy(), work);
  for (std::size_t id = 0; id < m->names.size(); ++id) {
    if (m->names[id] == link && work.links[id].geometry) return world_of(work, id);
  }
  return std::nullopt;
}

std::vector<LinkPair> SelfCollisionModel::tested_pairs() {
  const Model* m = model();
  if (!m) return {};
  const ToolState s = state_copy();
  std::vector<LinkPair> out;
  auto add = [&](const std::vector<std::pair<int, int>>& pairs) {
    for (const auto& [a, b] : pairs) {
      out.emplace_back(m->names[static_cast<std::size_t>(a)], m->names[static_cast<std::size_t>(b)]);
    }
  };
  add(m->pairs);
  if (const ToolModel* tool = tool_for(*m, s)) add(s.camera ? tool->pairs : tool->camera_less_pairs);
  return out;
}

}  // namespace quorvel::robot_model
