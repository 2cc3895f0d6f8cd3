// The parts of a URDF file that the robot model reads, in document order:
// the robot's name, its links (visual mesh, mesh scale, visual origin,
// colour) and its joints (type, parent, child, origin, axis, limit, mimic).
// Shared by the page's descriptions (urdf_export) and the self-collision
// model, which each apply their own rules on top.
//
// Anyone may put a tool of their own into the asset folder, so a model file
// is held to caps far above any arm or tool (this arm's file is 4 KB with 7
// links and 6 joints; a tool has a few dozen links at most): MAX_URDF_BYTES
// of text, read only from a regular file, and MAX_URDF_LINKS links and
// MAX_URDF_JOINTS joints. Every pair of links may be tested for collisions,
// so the link cap also bounds the pairs of a model (about 131,000).
//
// Units are the file's own (metres and radians for this project's files).
// Errors: read_urdf throws UrdfError for a file that is missing, not a
// regular file, larger than the cap, not well-formed XML, has no <robot>
// root, more links or joints than the caps, or holds an attribute that
// should be numbers and is not (finite numbers: "nan" and "inf" are
// refused). Free function, no state.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::robot_model {

inline constexpr std::size_t MAX_URDF_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_URDF_LINKS = 512;
inline constexpr std::size_t MAX_URDF_JOINTS = 512;

class UrdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Vec3Text = std::array<double, 3>;

// An <origin>: missing attributes (and a missing element) count as zeros.
struct UrdfOrigin {
  Vec3Text xyz{0, 0, 0};
  Vec3Text rpy{0, 0, 0};
};

struct UrdfLink {
  std::string name;
  // The first <visual>'s <geometry><mesh>: whether there is one, its
  // `filename` (nothing without the attribute) and its non-empty `scale`.
  bool has_mesh = false;
  std::optional<std::string> mesh_filename;
  std::optional<Vec3Text> mesh_scale;
  UrdfOrigin visual_origin;
  bool has_visual_origin = false;
  std::optional<std::array<double, 4>> rgba;  // the visual's material/color
};

struct UrdfMimic {
  std::string joint;
  double multiplier = 1.0;
  double offset = 0.0;
};

struct UrdfJoint {
  std::string name;
  std::string type;
  std::optional<std::string> parent;  // <parent link=...>
  std::optional<std::string> child;   // <child link=...>
  UrdfOrigin origin;
  bool has_axis = false;   // an <axis> element is present
  Vec3Text axis{0, 0, 1};  // its xyz, 0 0 1 when absent
  bool has_limit = false;
  double lower = 0;  // 0 for a missing attribute
  double upper = 0;
  std::optional<UrdfMimic> mimic;
};

struct UrdfDocument {
  std::string name;  // the robot element's name
  std::vector<UrdfLink> links;
  std::vector<UrdfJoint> joints;
};

UrdfDocument read_urdf(const std::filesystem::path& file);
// The same on an XML text (for tests and in-memory models).
UrdfDocument parse_urdf(const std::string& xml);

}  // namespace quorvel::robot_model
