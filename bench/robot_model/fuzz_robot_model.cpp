// Fuzz target: the robot and tool model files of the asset folder and their
// meshes. The input is a URDF text, then, after the first NUL byte, the bytes
// of a mesh file. The text becomes the arm's and both tools' URDF files of a
// scratch asset folder, the bytes the mesh "part.STL" in each mesh folder.
// The page's descriptions are made (or refused with UrdfError) and written as
// JSON the page can read, the mesh's bodies are split, and the self-collision model is built
// from the folder and checked at two poses; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench/fuzz_support.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "robot_model/self_collision.h"
#include "robot_model/stl_mesh.h"
#include "robot_model/urdf_export.h"

using namespace quorvel::robot_model;
namespace fs = std::filesystem;

namespace {

// The description as the page bridge sends it (text that is not UTF-8
// escaped as far as it can be) must be JSON the page can read.
template <class Describe>
void describe(Describe&& make) {
  nlohmann::ordered_json desc;
  try {
    desc = make();
  } catch (const UrdfError&) {
    return;  // a malformed model file is refused with its reason
  }
  std::string text;
  try {
    text = quorvel::write_json(desc, quorvel::JsonTextStyle{-1, false, -1});
  } catch (const std::invalid_argument&) {
    text = desc.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  }
  quorvel::fuzz::expect(static_cast<bool>(quorvel::parse_json_capped(text)), "a description is JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quorvel::fuzz::input_text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view urdf = input.substr(0, nul);
  const std::string_view mesh = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const fs::path root = quorvel::fuzz::scratch_dir() / "web";
  for (const fs::path& file :
       {default_urdf_path(root), default_gripper_urdf_path(root), default_suction_urdf_path(root)}) {
    quorvel::fuzz::write_bytes(file, urdf);
  }
  for (const char* folder : {"visual", "gripper", "suction"}) {
    quorvel::fuzz::write_bytes(root / "assets" / "meshes" / folder / "part.STL", mesh);
  }

  describe([&] { return export_kinematics(default_urdf_path(root)); });
  describe([&] { return export_gripper(default_gripper_urdf_path(root)); });
  describe([&] { return export_suction(default_suction_urdf_path(root)); });

  if (const auto triangles = parse_binary_stl(mesh)) (void)mesh_bodies(*triangles, Eigen::Vector3d::Zero());

  SelfCollisionModel model({.asset_root = [root] { return root; }, .log = [](std::string_view) {}});
  if (model.available()) {
    const double upright[] = {180, 90, 83, 30, 110, 30};
    const double folded[] = {0, 0, 163, 335, 0, 335};
    (void)model.check_all(upright);
    model.set_tool_state("gripper", true, 30.0, 15.0, true);
    (void)model.check_all(folded);
    model.set_tool_state("suction", true);
    (void)model.colliding_links(upright);
  }
  return 0;
}
