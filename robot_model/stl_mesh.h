// Binary STL meshes: the one reader of the robot model (the tool
// descriptions' mesh-part split and the self-collision model), a writer for
// the model generator and the tests, and the split of a mesh file into its
// separate bodies.
//
// Binary layout, little-endian: an 80-byte header (ignored), the triangle
// count n (unsigned 32-bit), then n records of 50 bytes: the facet normal
// (ignored on reading), three vertices of three 32-bit floats each, and a
// 16-bit attribute count (ignored). A file is a mesh only when it is exactly
// 84 + 50 n bytes long, so text STL files are never taken for meshes.
// Vertices keep the mesh's own units (metres for this project's meshes) and
// are widened to double precision.
//
// A mesh file is read only when it is a regular file of at most
// MAX_STL_BYTES (about 670 000 triangles), so that a path to a device or an
// endless file costs nothing (robot_model/model_file.h).
//
// Threads: free functions without state. Errors: the reader answers nothing
// for a file that is missing, unreadable, not a regular file (a device or a
// pipe is never read), too large or not a mesh; the writer throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

namespace quorvel::robot_model {

using Triangle = std::array<Eigen::Vector3d, 3>;
using TriangleList = std::vector<Triangle>;

inline constexpr std::uintmax_t MAX_STL_BYTES = std::uintmax_t{32} << 20;

// The triangles of a binary STL file in file order; nothing when the file is
// not a regular file of at most `max_bytes`, cannot be read or its size is
// not 84 + 50 n bytes. `why`, when given, receives the reason.
std::optional<TriangleList> read_binary_stl(const std::filesystem::path& file, std::string* why = nullptr,
                                            std::uintmax_t max_bytes = MAX_STL_BYTES);
// The same on the bytes of a file.
std::optional<TriangleList> parse_binary_stl(std::string_view bytes, std::string* why = nullptr);

// The bytes of a binary STL file: the header padded with zeros to 80 bytes
// (it must not begin with "solid", which marks text files; longer headers
// are refused), vertices rounded to float, facet normals from the vertices
// (zero for a degenerate triangle). Throws std::invalid_argument.
std::string binary_stl_bytes(const TriangleList& triangles, std::string_view header);
// Writes binary_stl_bytes to file; throws std::filesystem::filesystem_error.
void write_binary_stl(const std::filesystem::path& file, const TriangleList& triangles,
                      std::string_view header);

// The 12 triangles (two per face, facing out) of the axis-aligned box
// between lo and hi.
TriangleList box_mesh(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi);

// One body of a mesh file: a run of consecutive triangles that shares no
// vertex with any later triangle.
struct MeshPart {
  std::size_t start = 0;  // index of its first triangle
  std::size_t count = 0;  // number of triangles
  std::string role;       // "bracket" for the part nearest the reference point, else "part"
  bool operator==(const MeshPart&) const = default;
};

// The bodies of a triangle list in order, with roles. Vertices are the same
// when their coordinates agree after rounding to 6 places. Any number of
// parts (none for an empty list).
std::vector<MeshPart> mesh_bodies(const TriangleList& triangles, const Eigen::Vector3d& reference);

// The mesh-part split of an STL file: its bodies, or nothing when the file is
// missing, not a mesh, empty or holds fewer than two bodies. An error on the
// way (a file that is no regular file or is larger than `max_bytes`
// included) prints the log line "mesh part split skipped" and gives nothing.
std::optional<std::vector<MeshPart>> split_mesh_parts(const std::filesystem::path& stl_file,
                                                      const Eigen::Vector3d& reference,
                                                      std::uintmax_t max_bytes = MAX_STL_BYTES);
// The same on the triangles already read from `stl_file` (which names the
// file in the log line), so that a mesh read for other uses is not read again.
std::optional<std::vector<MeshPart>> split_mesh_parts(const TriangleList& mesh,
                                                      const std::filesystem::path& stl_file,
                                                      const Eigen::Vector3d& reference);
// The same for a mesh path taken from a model file, relative to the folder
// `root` it must stay in (the rule of common/contained_file): a path that
// leaves it prints the same log line and gives nothing; a missing file gives
// nothing without a line.
std::optional<std::vector<MeshPart>> split_mesh_parts(const std::filesystem::path& root,
                                                      const std::filesystem::path& relative,
                                                      const Eigen::Vector3d& reference,
                                                      std::uintmax_t max_bytes = MAX_STL_BYTES);

}  // namespace quorvel::robot_model
