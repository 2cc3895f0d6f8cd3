// A small asset folder for one test: URDF files under assets/urdf and binary
// STL meshes under assets/meshes/<folder>, removed afterwards.
#pragma once

#include <string>
#include <string_view>

#include "foundation/translations.h"
#include "robot_model/stl_mesh.h"
#include "tests/foundation/temp_dir.h"

namespace quorvel::robot_model::test {

using Eigen::Vector3d;

// All three writers are const because they change the disk, not the object. Each returns the full
// path it wrote, and that path is good only while this object, which owns the folder, is alive.
class AssetFolder {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }

  std::filesystem::path urdf(std::string_view name, std::string_view text) const {
    const auto p = dir_ / "assets" / "urdf" / name;
    testing::write_file(p, text);
    return p;
  }
  std::filesystem::path mesh(std::string_view folder, std::string_view name,
                             const TriangleList& triangles) const {
    const auto p = dir_ / "assets" / "meshes" / folder / name;
    // Creating a folder that already exists is no error, so several meshes can go into the same
    // one.
    std::filesystem::create_directories(p.parent_path());
    write_binary_stl(p, triangles, "test mesh");
    return p;
  }
  // The bytes go out as given, with no STL encoding, so a test can plant a truncated or malformed
  // mesh.
  std::filesystem::path raw(std::string_view folder, std::string_view name, std::string_view bytes) const {
    const auto p = dir_ / "assets" / "meshes" / folder / name;
    testing::write_file(p, bytes);
    return p;
  }

 private:
  testing::TempDir dir_;
};

// A link with a visual mesh from the arm's package.
inline std::string arm_link(std::string_view name, std::string_view extra = "") {
  // The name serves twice: "link1" becomes both the link's name and the file link1.STL. The extra
  // text lands inside the visual element, after the geometry. Nothing is XML-escaped here or in
  // the helpers below.
  return "<link name=\"" + std::string(name) +
         "\"><visual><geometry><mesh filename=\"package://quorvel1_urdf_1113/meshes/visual/" +
         std::string(name) + ".STL\"/></geometry>" + std::string(extra) + "</visual></link>\n";
}

// A revolute joint about axis (default z) at origin xyz.
inline std::string revolute(std::string_view name, std::string_view parent, std::string_view child,
                            std::string_view xyz = "0 0 0", std::string_view axis = "0 0 1",
                            std::string_view extra = "") {
  // The extra text goes last inside the joint. No limit element is written unless it is passed
  // there.
  return "<joint name=\"" + std::string(name) + "\" type=\"revolute\"><parent link=\"" + std::string(parent) +
         "\"/><child link=\"" + std::string(child) + "\"/><origin xyz=\"" + std::string(xyz) +
         "\"/><axis xyz=\"" + std::string(axis) + "\"/>" + std::string(extra) + "</joint>\n";
}

// A fixed joint at origin xyz.
inline std::string fixed(std::string_view name, std::string_view parent, std::string_view child,
                         std::string_view xyz = "0 0 0") {
  return "<joint name=\"" + std::string(name) + "\" type=\"fixed\"><parent link=\"" + std::string(parent) +
         "\"/><child link=\"" + std::string(child) + "\"/><origin xyz=\"" + std::string(xyz) +
         "\"/></joint>\n";
}

// The body is the links and joints strung together; the helpers above end each element with a
// newline.
inline std::string robot(std::string_view name, std::string_view body) {
  return "<?xml version=\"1.0\"?>\n<robot name=\"" + std::string(name) + "\">\n" + std::string(body) +
         "</robot>\n";
}

// The log line of a mesh split that was skipped, in the current language.
inline std::string split_skipped_line(std::string_view file, std::string_view err) {
  // The text is looked up at the time of the call, so the language must be the one in force when
  // the line was logged.
  return std::string(translations::VIZ_LOG) +
         translations::tr("log_viz_mesh_split_skipped",
                          {{"file", std::string(file)}, {"err", std::string(err)}});
}

inline TriangleList box(double x0, double y0, double z0, double x1, double y1, double z1) {
  return box_mesh(Vector3d(x0, y0, z0), Vector3d(x1, y1, z1));
}

// Taking the first list by value leaves the caller's list unchanged and makes joined(x, x) valid,
// since a vector may not insert a range of itself. Triangles of b follow those of a.
inline TriangleList joined(TriangleList a, const TriangleList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace quorvel::robot_model::test
