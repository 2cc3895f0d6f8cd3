/*
 * Builds a box robot, a gripper and a suction cup as JSON descriptions, and writes the binary STL
 * meshes those descriptions point to. One table of links feeds both the arm's meshes and its
 * description, so names, paths and colours agree there. The tool meshes are written from separate
 * literals, so their paths have to be kept equal by hand. Mesh paths in the JSON are relative to
 * the root given to write_fixture_meshes, which has to run before anything loads them. Apart from
 * the files written, the functions keep no state and build a new value on each call.
 */
#include "tests/web/fixture_assets.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quorvel::web_test {
namespace {

using V = std::array<float, 3>;

// Appends the four raw bytes of a float; memcpy avoids reading the float through a pointer of
// another type.
void put_f(std::string& out, float v) {
  char b[4];
  std::memcpy(b, &v, 4);  // little-endian on the machines this runs on
  out.append(b, 4);
}

// Creates missing parent folders and replaces an existing file. A failed open also ends in the
// throw, because writing to a failed stream leaves it failed.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

nlohmann::ordered_json origin(V xyz, V rpy = {0, 0, 0}) { return {{"xyz", xyz}, {"rpy", rpy}}; }

// Link name, box half width, box length along z, colour.
struct LinkBox {
  const char* name;
  float half;
  float length;
  std::array<float, 4> rgba;
};

// Taken from ARM_RGB so that the description and the header share one colour. A new colour must
// still pass the thresholds in count_arm_pixels.
constexpr std::array<float, 4> ARM = {ARM_RGB[0], ARM_RGB[1], ARM_RGB[2], 1.0f};
// Each box starts at z = 0 of its link, and its length equals the z of the next joint in
// fixture_robot: link2 is 0.25 long and joint3 sits at 0.25. Change both together, or the boxes
// overlap or leave gaps.
const LinkBox ARM_LINKS[] = {
    {"base_link", 0.07f, 0.10f, {0.55f, 0.58f, 0.62f, 1.0f}},
    {"link1", 0.05f, 0.10f, ARM},
    {"link2", 0.04f, 0.25f, ARM},
    {"link3", 0.035f, 0.20f, ARM},
    {"link4", 0.03f, 0.05f, ARM},
    {"link5", 0.03f, 0.05f, ARM},
    {"link6", 0.025f, 0.02f, {0.2f, 0.2f, 0.22f, 1.0f}},
};

}  // namespace

// Returns 80 header bytes, a 4-byte count and 12 triangles of 50 bytes, 684 bytes in all. lo must
// be below hi on each axis, or the triangles turn inside out.
std::string box_stl(const float lo[3], const float hi[3]) {
  // Corners 0 to 3 run round the bottom and 4 to 7 lie above them in the same order.
  const V c[8] = {{lo[0], lo[1], lo[2]}, {hi[0], lo[1], lo[2]}, {hi[0], hi[1], lo[2]}, {lo[0], hi[1], lo[2]},
                  {lo[0], lo[1], hi[2]}, {hi[0], lo[1], hi[2]}, {hi[0], hi[1], hi[2]}, {lo[0], hi[1], hi[2]}};
  // Two triangles per side, wound anticlockwise as seen from outside. The stored normals are zero,
  // so this order alone tells a reader which side faces out: 0, 2, 1 on the bottom points down.
  const int faces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                            {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
  // A zero header also keeps readers from taking the file for the text form of STL, which begins
  // with the word "solid".
  std::string out(80, '\0');
  const std::uint32_t n = 12;
  out.append(reinterpret_cast<const char*>(&n), 4);
  for (const auto& f : faces) {
    for (int k = 0; k < 3; ++k) put_f(out, 0.0f);  // normal, recomputed by readers
    for (int v : f)
      for (int k = 0; k < 3; ++k) put_f(out, c[v][k]);
    // The two-byte attribute field that ends each triangle record; without it all later triangles
    // would be read out of step.
    out.append(2, '\0');
  }
  return out;
}

void write_fixture_meshes(const std::filesystem::path& root) {
  for (const LinkBox& l : ARM_LINKS) {
    const float lo[3] = {-l.half, -l.half, 0.0f};
    const float hi[3] = {l.half, l.half, l.length};
    write_file(root / "assets/meshes/visual" / (std::string(l.name) + ".stl"), box_stl(lo, hi));
  }
  const float base_lo[3] = {-0.03f, -0.03f, 0.0f}, base_hi[3] = {0.03f, 0.03f, 0.03f};
  write_file(root / "assets/meshes/gripper/gripper_base.stl", box_stl(base_lo, base_hi));
  // One finger mesh serves both finger links of fixture_gripper.
  const float fin_lo[3] = {-0.005f, -0.008f, 0.0f}, fin_hi[3] = {0.005f, 0.008f, 0.05f};
  write_file(root / "assets/meshes/gripper/finger.stl", box_stl(fin_lo, fin_hi));
  const float cup_lo[3] = {-0.015f, -0.015f, 0.0f}, cup_hi[3] = {0.015f, 0.015f, 0.06f};
  write_file(root / "assets/meshes/suction/cup.stl", box_stl(cup_lo, cup_hi));
}

// The JSON library turns a braced list into an object when each element is a pair that starts with
// a string, and into an array otherwise. That is why {"xyz", ...} pairs become keys while the {0,
// 340} ranges stay arrays.
nlohmann::ordered_json fixture_robot() {
  using J = nlohmann::ordered_json;
  J links = J::array();
  for (const LinkBox& l : ARM_LINKS) {
    links.push_back({{"name", l.name},
                     {"mesh", std::string("assets/meshes/visual/") + l.name + ".stl"},
                     {"visual_origin", origin({0, 0, 0})},
                     {"color", l.rgba}});
  }
  // tool0 has a null mesh, so write_fixture_meshes has no file for it.
  links.push_back(
      {{"name", "tool0"}, {"mesh", nullptr}, {"visual_origin", origin({0, 0, 0})}, {"color", {1, 1, 1, 1}}});
  struct Jt {
    const char* name;
    const char* parent;
    const char* child;
    float z;
    V axis;
  };
  // Joints in order from the base, each the child of the link before it. z is the joint's height
  // in the parent's frame, which is the top of the parent's box.
  const Jt joints[] = {
      {"joint1", "base_link", "link1", 0.10f, {0, 0, 1}}, {"joint2", "link1", "link2", 0.10f, {0, 1, 0}},
      {"joint3", "link2", "link3", 0.25f, {0, 1, 0}},     {"joint4", "link3", "link4", 0.20f, {0, 0, 1}},
      {"joint5", "link4", "link5", 0.05f, {0, 1, 0}},     {"joint6", "link5", "link6", 0.05f, {0, 0, 1}}};
  J js = J::array();
  for (const Jt& j : joints) {
    js.push_back({{"name", j.name},
                  {"parent", j.parent},
                  {"child", j.child},
                  {"origin", origin({0, 0, j.z})},
                  {"axis", j.axis},
                  {"limit", {{"lower", -3.0}, {"upper", 3.0}}}});
  }
  // Offsets and default position are the same six numbers, so default minus offset is 0 for each
  // joint, the pose in which the boxes stack straight up along z.
  return {{"name", "fixture_arm"},
          {"links", links},
          {"joints", js},
          {"joint_offsets_deg", {180, 90, 83, 30, 110, 30}},
          {"joint_ranges_deg", {{0, 340}, {0, 180}, {0, 163}, {0, 335}, {0, 220}, {0, 335}}},
          {"default_position_deg", {180, 90, 83, 30, 110, 30}}};
}

nlohmann::ordered_json fixture_gripper() {
  using J = nlohmann::ordered_json;
  // Fills in what the three links have in common; only the name and the mesh path differ.
  auto link = [](const char* name, const char* mesh) {
    return J{{"name", name},
             {"mesh", mesh},
             {"mesh_scale", {1.0, 1.0, 1.0}},
             {"visual_origin", origin({0, 0, 0})},
             {"color", {0.2, 0.55, 0.95, 1.0}},
             {"parts", nullptr}};
  };
  J links = J::array({link("gripper_base", "assets/meshes/gripper/gripper_base.stl"),
                      link("finger_l", "assets/meshes/gripper/finger.stl"),
                      link("finger_r", "assets/meshes/gripper/finger.stl")});
  J joints = J::array();
  // The driving finger. Its z of 0.03 is the top of the gripper_base box, and the two fingers sit
  // at x = 0.015 and x = -0.015.
  joints.push_back({{"name", "finger_joint"},
                    {"type", "revolute"},
                    {"parent", "gripper_base"},
                    {"child", "finger_l"},
                    {"origin", origin({0.015f, 0, 0.03f})},
                    {"axis", {0, 1, 0}},
                    {"mimic", nullptr}});
  // Follows finger_joint with multiplier -1 and offset 0: 30 degrees there means -30 here, so the
  // fingers swing in opposite directions.
  joints.push_back({{"name", "finger_joint_r"},
                    {"type", "revolute"},
                    {"parent", "gripper_base"},
                    {"child", "finger_r"},
                    {"origin", origin({-0.015f, 0, 0.03f})},
                    {"axis", {0, 1, 0}},
                    {"mimic", {{"joint", "finger_joint"}, {"multiplier", -1.0}, {"offset", 0.0}}}});
  return {{"name", "fixture_gripper"},
          {"drive_joint", "finger_joint"},
          {"mount_xyz", {0.0, 0.0, 0.005}},
          {"mount_rpy", {0.0, 0.0, 0.0}},
          {"links", links},
          {"joints", joints},
          {"limit_deg", {0.0, 110.0}}};
}

// A tool without moving parts: one link, an empty joint list and a null drive_joint. Unlike the
// gripper it has no limit_deg key.
nlohmann::ordered_json fixture_suction() {
  using J = nlohmann::ordered_json;
  J links = J::array({J{{"name", "cup"},
                        {"mesh", "assets/meshes/suction/cup.stl"},
                        {"mesh_scale", {1.0, 1.0, 1.0}},
                        {"visual_origin", origin({0, 0, 0})},
                        {"color", {0.3, 0.8, 0.4, 1.0}},
                        {"parts", nullptr}}});
  return {{"name", "fixture_suction"},    {"drive_joint", nullptr}, {"mount_xyz", {0.0, 0.0, 0.0}},
          {"mount_rpy", {0.0, 0.0, 0.0}}, {"links", links},         {"joints", J::array()}};
}

}  // namespace quorvel::web_test
