/*
 * Builds the JSON descriptions of the arm and its tools from parsed URDF files. Both exporters
 * read the document, write links and then joints in file order, and add what the page needs beyond
 * the URDF: joint offsets and ranges for the arm, mount, drive joint and camera mesh parts for a
 * tool. They differ in strictness, as the arm export keeps revolute joints alone and insists on an
 * axis, while the tool export also takes continuous and fixed ones. The JSON objects are ordered,
 * so keys come out in the order they are assigned here.
 */
#include "robot_model/urdf_export.h"

#include <cmath>
#include <functional>
#include <map>

#include "common/angles.h"
#include "common/json_text.h"
#include "common/rounding.h"
#include "common/utf8.h"
#include "robot_model/gripper_config.h"
#include "robot_model/stl_mesh.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace quorvel::robot_model {
namespace {

ordered_json vec(const Vec3Text& v) { return ordered_json::array({v[0], v[1], v[2]}); }

ordered_json origin_json(const UrdfOrigin& o) {
  ordered_json j = ordered_json::object();
  j["xyz"] = vec(o.xyz);
  j["rpy"] = vec(o.rpy);
  return j;
}

// A link without a colour of its own is exported as opaque white.
ordered_json colour_json(const UrdfLink& link) {
  if (!link.rgba) return ordered_json::array({1, 1, 1, 1});
  const auto& c = *link.rgba;
  return ordered_json::array({c[0], c[1], c[2], c[3]});
}

// Every occurrence of `from`, left to right and not overlapping, replaced
// by `to`, in one pass: replacing in place would move the rest of the text
// at each occurrence.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern matches at any position with length zero, so `done` would stand still and the
  // loop below would never end.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, done)) {
    out.append(text, done, at - done);
    out.append(to);
    done = at + from.size();
  }
  out.append(text, done);
  return out;
}

// Returns a reference into the joint's own optional, so the joint must outlive its use.
const std::string& required(const std::optional<std::string>& value, const UrdfJoint& j, const char* what) {
  if (!value) throw UrdfError("joint " + j.name + " has no " + what + " link");
  return *value;
}

bool movable(const UrdfJoint& j) { return j.type == "revolute" || j.type == "continuous"; }

// The mesh-part split of the camera's parent link, or null.
ordered_json camera_parts(const fs::path& urdf_path, const std::string& page_mesh,
                          const Vec3Text& reference) {
  // The page path without its first component ("assets"), under the folder
  // above the URDF's folder, and never outside it.
  const fs::path rel = utf8_path(page_mesh);
  // For "assets/meshes/tool/body.stl" this becomes "meshes/tool/body.stl". Joined to the folder
  // two levels above "assets/urdf/tool.urdf", which is "assets", it names the mesh on disk.
  fs::path rest;
  bool first = true;
  for (const fs::path& part : rel) {
    if (first) {
      first = false;
      continue;
    }
    rest /= part;
  }
  // A path of one component or none has nothing left after the first is dropped, so there is no
  // mesh to split. This also covers a mesh element without a filename.
  if (rest.empty()) return nullptr;
  const auto parts = split_mesh_parts(urdf_path.parent_path().parent_path(), rest,
                                      Eigen::Vector3d(reference[0], reference[1], reference[2]));
  if (!parts) return nullptr;
  ordered_json out = ordered_json::array();
  for (const MeshPart& p : *parts) {
    out.push_back({{"start", p.start}, {"count", p.count}, {"role", p.role}});
  }
  return out;
}

}  // namespace

std::string tool_mesh_web_path(std::string_view filename) {
  constexpr std::string_view scheme = "package://";
  constexpr std::string_view meshes = "/meshes/";
  if (!filename.starts_with(scheme)) return std::string(filename);
  const std::string_view rest = filename.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(filename);
  if (rest.substr(slash, meshes.size()) != meshes) return std::string(filename);
  const std::string_view pkg = rest.substr(0, slash);
  return "assets/meshes/" + std::string(pkg) + "/" + std::string(rest.substr(slash + meshes.size()));
}

ordered_json export_kinematics(const fs::path& urdf_path) {
  const UrdfDocument doc = read_urdf(urdf_path);
  ordered_json out = ordered_json::object();
  out["name"] = doc.name;
  ordered_json links = ordered_json::array();
  for (const UrdfLink& l : doc.links) {
    ordered_json link = ordered_json::object();
    link["name"] = l.name;
    if (!l.has_mesh) {
      link["mesh"] = nullptr;
    } else {
      // A mesh element without a filename gives an empty string here, which keeps it distinct from
      // the null of a link that has no mesh.
      link["mesh"] = replace_all(l.mesh_filename.value_or(""), MESH_PREFIX, MESH_WEB_PREFIX);
    }
    link["visual_origin"] = origin_json(l.visual_origin);
    link["color"] = colour_json(l);
    links.push_back(std::move(link));
  }
  out["links"] = std::move(links);
  ordered_json joints = ordered_json::array();
  for (const UrdfJoint& j : doc.joints) {
    // Joints of other types are left out, continuous ones included, yet the links they connect
    // have already been written above.
    if (j.type != "revolute") continue;
    ordered_json joint = ordered_json::object();
    joint["name"] = j.name;
    joint["parent"] = required(j.parent, j, "parent");
    joint["child"] = required(j.child, j, "child");
    // The parser fills in 0 0 1 when the axis is missing, so without this check an arm joint would
    // silently turn about z.
    if (!j.has_axis) throw UrdfError("joint " + j.name + " has no axis");
    joint["origin"] = origin_json(j.origin);
    joint["axis"] = vec(j.axis);
    if (j.has_limit) {
      joint["limit"] = {{"lower", j.lower}, {"upper", j.upper}};
    } else {
      joint["limit"] = nullptr;
    }
    joints.push_back(std::move(joint));
  }
  out["joints"] = std::move(joints);
  ordered_json offsets = ordered_json::array();
  // The casts make these JSON integers and drop any fraction toward zero, so the constants have to
  // be whole degrees to come through unchanged.
  for (double v : JOINT_OFFSETS_DEG) offsets.push_back(static_cast<long long>(v));
  out["joint_offsets_deg"] = std::move(offsets);
  ordered_json ranges = ordered_json::array();
  for (const auto& r : arm::JOINT_RANGES) {
    ranges.push_back({static_cast<long long>(r.low), static_cast<long long>(r.high)});
  }
  out["joint_ranges_deg"] = std::move(ranges);
  return out;
}

std::string export_kinematics_json(const fs::path& urdf_path) {
  return write_json(export_kinematics(urdf_path), JsonTextStyle{-1, false, -1});
}

ordered_json export_tool(const fs::path& urdf_path, const std::optional<Vec3Text>& mount_xyz,
                         const std::optional<Vec3Text>& mount_rpy) {
  const UrdfDocument doc = read_urdf(urdf_path);

  std::optional<std::string> drive;
  const UrdfJoint* drive_joint = nullptr;
  // There is no break, so with several movable joints that mimic nothing the last in document
  // order becomes the drive. The pointer stays valid because doc is not modified afterwards.
  for (const UrdfJoint& j : doc.joints) {
    if (movable(j) && !j.mimic) {
      drive = j.name;
      drive_joint = &j;
    }
  }
  const UrdfJoint* camera = nullptr;
  // Here the first match wins, unlike the drive search. The joint supplies both the link whose
  // mesh is split and the reference point for the split.
  for (const UrdfJoint& j : doc.joints) {
    if (j.child && *j.child == "camera_link") {
      camera = &j;
      break;
    }
  }

  ordered_json out = ordered_json::object();
  out["name"] = doc.name;
  out["drive_joint"] = drive ? ordered_json(*drive) : ordered_json(nullptr);
  out["mount_xyz"] = vec(mount_xyz.value_or(Vec3Text{0.0, 0.0, 0.0}));
  out["mount_rpy"] = vec(mount_rpy.value_or(Vec3Text{0.0, 0.0, 0.0}));

  // Links may share a name and a mesh: each mesh is split once.
  std::map<std::string, ordered_json, std::less<>> parts_of_mesh;
  ordered_json links = ordered_json::array();
  for (const UrdfLink& l : doc.links) {
    ordered_json link = ordered_json::object();
    link["name"] = l.name;
    std::optional<std::string> mesh;
    if (l.has_mesh) mesh = tool_mesh_web_path(l.mesh_filename.value_or(""));
    link["mesh"] = mesh ? ordered_json(*mesh) : ordered_json(nullptr);
    link["mesh_scale"] = vec(l.mesh_scale.value_or(Vec3Text{1.0, 1.0, 1.0}));
    link["visual_origin"] = origin_json(l.visual_origin);
    link["color"] = colour_json(l);
    ordered_json parts = nullptr;
    // Several links can pass this test, as it compares names and names may repeat. A camera joint
    // without a parent matches none, and parts stays null.
    if (camera && camera->parent && l.name == *camera->parent && mesh) {
      // The mesh path is enough as a key because the URDF path and camera origin are the same for
      // the whole call. A null result is stored too, so a mesh that cannot be split is not tried
      // again.
      auto known = parts_of_mesh.find(*mesh);
      if (known == parts_of_mesh.end()) {
        known = parts_of_mesh.emplace(*mesh, camera_parts(urdf_path, *mesh, camera->origin.xyz)).first;
      }
      parts = known->second;
    }
    link["parts"] = std::move(parts);
    links.push_back(std::move(link));
  }
  out["links"] = std::move(links);

  ordered_json joints = ordered_json::array();
  for (const UrdfJoint& j : doc.joints) {
    // Other types, such as prismatic, are dropped. Continuous joints are written as "revolute"
    // below, so a reader of the JSON cannot tell the two apart.
    if (!movable(j) && j.type != "fixed") continue;
    ordered_json joint = ordered_json::object();
    joint["name"] = j.name;
    joint["type"] = j.type == "fixed" ? "fixed" : "revolute";
    // A joint that turns must name both of its links or the export throws; a fixed one may lack
    // either and gets null.
    if (movable(j)) {
      joint["parent"] = required(j.parent, j, "parent");
      joint["child"] = required(j.child, j, "child");
    } else {
      joint["parent"] = j.parent ? ordered_json(*j.parent) : ordered_json(nullptr);
      joint["child"] = j.child ? ordered_json(*j.child) : ordered_json(nullptr);
    }
    joint["origin"] = origin_json(j.origin);
    // Written without looking at has_axis, so a tool joint with no axis element is exported with 0
    // 0 1.
    joint["axis"] = vec(j.axis);
    if (j.mimic) {
      joint["mimic"] = {
          {"joint", j.mimic->joint}, {"multiplier", j.mimic->multiplier}, {"offset", j.mimic->offset}};
    } else {
      joint["mimic"] = nullptr;
    }
    joints.push_back(std::move(joint));
  }
  out["joints"] = std::move(joints);

  // Without a drive joint or its limit the limit_deg key is absent, not null.
  if (drive_joint && drive_joint->has_limit) {
    const double lower = drive_joint->lower * RAD_TO_DEG, upper = drive_joint->upper * RAD_TO_DEG;
    // The parser guarantees finite radians, but the conversion can still overflow: 1e308 times
    // about 57.3 exceeds the range of a double and becomes infinity. An ordinary limit of 1.5708
    // comes out as 90.0.
    if (!std::isfinite(lower) || !std::isfinite(upper)) {
      throw UrdfError("joint " + drive_joint->name + " has a limit beyond any angle in degrees");
    }
    out["limit_deg"] = ordered_json::array({round_to(lower, 1), round_to(upper, 1)});
  }
  return out;
}

ordered_json export_gripper(const fs::path& urdf_path) {
  return export_tool(urdf_path, MOUNT_XYZ, MOUNT_RPY);
}

// No mount is passed, so mount_xyz and mount_rpy are exported as zeros.
ordered_json export_suction(const fs::path& urdf_path) { return export_tool(urdf_path); }

fs::path default_urdf_path(const fs::path& asset_root) {
  return asset_root / "assets" / "urdf" / "quorvel1_urdf_1113.urdf";
}
fs::path default_gripper_urdf_path(const fs::path& asset_root) {
  return asset_root / "assets" / "urdf" / "gripper.urdf";
}
fs::path default_suction_urdf_path(const fs::path& asset_root) {
  return asset_root / "assets" / "urdf" / "suction.urdf";
}

}  // namespace quorvel::robot_model
