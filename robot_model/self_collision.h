// Self-collision model of the arm and its tools: at six joint angles, does
// any part of the arm, or of the tool mounted on it, intersect another part?
//
// The model is built once, on first use, from the asset folder: the arm's
// URDF (assets/urdf/quorvel1_urdf_1113.urdf) with its STL meshes
// (assets/meshes/visual/), and the two tools, gripper and suction cup
// (assets/urdf/{gripper,suction}.urdf, assets/meshes/{gripper,suction}/).
// The arm's revolute joints, in file order, take the joint angles; a link on
// a fixed joint moves with its parent. Every pair of links with geometry is
// tested except the two ends of one revolute joint.
// Link pairs are tested with a cascade of cheap rejections (bounding
// spheres, world boxes, triangle boxes) before exact triangle tests
// (triangle_test.h). Pairs that pass the spheres and boxes are searched with
// a box tree over each link's triangles, built with the model; it places and
// tests only triangles whose tree boxes may touch, and gives the same
// verdicts and counts as testing every triangle pair (the plain cascade,
// kept behind SelfCollisionOptions::plain_cascade for the tests). The page says which tool is mounted, its
// opening, its mount yaw and whether the camera is fitted (set_tool_state).
// The model files are read under the caps of urdf_document.h and stl_mesh.h;
// a mesh file that several links name is read and indexed once, and the
// links share it.
//
// Units: joint angles and the tool's angles in degrees (robot joint frame);
// geometry in the meshes' units (metres).
//
// Threads: every member may be called from any thread. The build runs at
// most once: the first caller takes the build lock and builds; later callers
// read the stored model or error without the lock. A caller may hold its own
// lock (the solver service's) while the build lock is taken, never the
// reverse: while holding it the model calls only the asset-root and log
// functions it was given. The tool state is guarded by a small lock; each
// check works on one copy taken at its start. Each thread keeps its own
// working memory for the checks.
//
// Errors: a model that cannot be built (arm file missing or unreadable,
// more revolute joints than joint angles, no pair to test) logs nothing,
// remembers its error (error_message) and answers every check with "no
// collision". A tool that cannot be built is logged and left out. Joint
// angles that are fewer than the arm's revolute joints or not finite throw
// std::invalid_argument before any transform is made.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

#include "robot_model/stl_mesh.h"
#include "robot_model/triangle_test.h"

namespace quorvel::robot_model {

struct ToolState {
  std::optional<std::string> kind;  // "gripper", "suction" or nothing
  bool loaded = false;              // mounted; never true without a kind
  double angle_deg = 0.0;           // drive joint angle (gripper opening)
  double mount_yaw_deg = 0.0;       // gripper mount yaw
  bool camera = true;               // camera fitted
  bool operator==(const ToolState&) const = default;
};

using LinkPair = std::pair<std::string, std::string>;

struct PairHit {
  LinkPair links;
  std::size_t count = 0;  // intersecting triangle pairs (of the first chunk that has any)
  bool operator==(const PairHit&) const = default;
};

// Arm error text when no pair can be tested.
inline constexpr std::string_view NO_PAIRS_ERROR = "URDF 未解析出可检查的 link 对";

struct SelfCollisionOptions {
  // Where the asset folder lies; asked once, when the model is built.
  std::function<std::filesystem::path()> asset_root;
  // Where log lines go; print_line when empty.
  std::function<void(std::string_view)> log;
  // Test every triangle pair of a link pair that reaches the triangle test
  // with the plain cascade instead of the box-tree search. Both give the same
  // verdicts and counts; the tests compare them.
  bool plain_cascade = false;
  // Reads one mesh file (nothing when it is no mesh); read_binary_stl when
  // empty. Each file is read once per build, however many links name it.
  using MeshReader = std::function<std::optional<TriangleList>(const std::filesystem::path&)>;
  MeshReader read_mesh = {};
};

class SelfCollisionModel {
 public:
  explicit SelfCollisionModel(SelfCollisionOptions options);
  ~SelfCollisionModel();
  SelfCollisionModel(const SelfCollisionModel&) = delete;
  SelfCollisionModel& operator=(const SelfCollisionModel&) = delete;

  // kind other than "gripper"/"suction" becomes nothing; loaded only with a
  // kind. angle_deg, then mount_yaw_deg, are taken as numbers (a number or a
  // text holding one); from the first that is not a finite number on, the
  // old values stay.
  void set_tool_state(const nlohmann::ordered_json& kind, bool loaded,
                      const nlohmann::ordered_json& angle_deg = 0.0,
                      const nlohmann::ordered_json& mount_yaw_deg = 0.0, bool camera = true);
  ToolState tool_state() const;

  // Colliding pairs in pair order with their counts; with first_only, at
  // most the first. Empty when nothing collides or the model is unavailable.
  std::vector<PairHit> check_all(std::span<const double> joints_deg, bool first_only = false);
  // The first colliding pair, or nothing.
  std::optional<LinkPair> check(std::span<const double> joints_deg);
  // Names of the links in colliding pairs, each once, in order of first
  // appearance.
  std::vector<std::string> colliding_links(std::span<const double> joints_deg);

  // Builds the model if needed; true when it exists.
  bool available();
  // The remembered build error, if the build failed.
  std::optional<std::string> error_message();

  // The pairs that are tested for the current tool state (arm pairs, then
  // tool pairs); empty while the model is unavailable. For tests and tools.
  std::vector<LinkPair> tested_pairs();

  // World triangles of one link at these joint angles and the current tool
  // state, as the checks see them; nothing for a link without geometry or
  // transform. For tests and tools.
  std::optional<WorldTriangles> world_triangles(std::span<const double> joints_deg, std::string_view link);

  struct Model;

 private:
  const Model* model();
  ToolState state_copy() const;
  std::vector<PairHit> hits(std::span<const double> joints_deg, bool first_only, bool stop_at_first);

  SelfCollisionOptions options_;
  std::mutex build_lock_;
  std::atomic<bool> built_{false};
  std::unique_ptr<const Model> model_;
  std::optional<std::string> error_;

  mutable std::mutex state_lock_;
  ToolState state_;
};

}  // namespace quorvel::robot_model
