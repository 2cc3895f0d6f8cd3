/*
 * Turns binary STL bytes into triangles and back, and cuts a mesh into the runs of triangles that
 * form separate bodies. Reading goes through read_stl, which gets the bytes from read_model_file
 * under a size limit, passes them to parse_binary_stl and sorts a failure into one of the Failure
 * kinds. The split_mesh_parts overloads chain: a contained path becomes a file, the file a
 * triangle list, and the list goes to mesh_bodies. Of the read failures, the split logs just a
 * refusal by the limits; a missing or malformed file gives nothing in silence.
 */
#include "robot_model/stl_mesh.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <system_error>

#include <Eigen/Geometry>

#include "common/console.h"
#include "common/contained_file.h"
#include "common/rounding.h"
#include "foundation/translations.h"
#include "robot_model/model_file.h"

namespace fs = std::filesystem;

namespace quorvel::robot_model {
namespace {

// Counts and floats are copied between file bytes and memory without swapping, so a build for a
// big-endian machine would misread them; it stops here instead.
static_assert(std::endian::native == std::endian::little,
              "the STL reader and writer assume a little-endian machine");
static_assert(std::numeric_limits<float>::is_iec559);

constexpr std::size_t HEADER_SIZE = 80;
// Twelve 4-byte floats (normal and three vertices) plus the 2-byte attribute count: 48 + 2 = 50.
constexpr std::size_t RECORD_SIZE = 50;

// Records lie 50 bytes apart, so a float in them need not sit on a 4-byte boundary; memcpy reads
// it without an aligned pointer.
float read_float(const char* p) {
  float f;
  std::memcpy(&f, p, sizeof f);
  return f;
}

void put_u32(std::string& out, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

void put_float(std::string& out, float f) {
  char b[4];
  std::memcpy(b, &f, 4);
  out.append(b, 4);
}

void set_why(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

// Why a file gave no triangles: nothing there, refused by the limits (worth
// a line in the log) or not a mesh.
enum class Failure { none, missing, refused, not_a_mesh };

std::optional<TriangleList> read_stl(const fs::path& file, std::uintmax_t max_bytes, std::string* why,
                                     Failure& failure) {
  using Status = ModelFileRead::Status;
  const ModelFileRead read = read_model_file(file, max_bytes);
  // Set before the switch so that the cases below that leave it alone (cannot_open, cannot_read)
  // and a failed parse all count as not_a_mesh, which split_mesh_parts does not log.
  failure = Failure::not_a_mesh;
  switch (read.status) {
    case Status::ok: break;
    case Status::missing:
      failure = Failure::missing;
      set_why(why, "cannot open");
      return std::nullopt;
    case Status::not_regular:
      failure = Failure::refused;
      set_why(why, "not a regular file");
      return std::nullopt;
    case Status::too_large:
      failure = Failure::refused;
      set_why(why, "larger than " + std::to_string(max_bytes) + " bytes");
      return std::nullopt;
    case Status::cannot_open: set_why(why, "cannot open"); return std::nullopt;
    case Status::cannot_read: set_why(why, "cannot read"); return std::nullopt;
  }
  std::optional<TriangleList> mesh = parse_binary_stl(read.bytes, why);
  if (mesh) failure = Failure::none;
  return mesh;
}

// Goes through u8string so that the log line gets UTF-8 whatever the platform's native path
// encoding is.
std::string file_name_text(const fs::path& file) {
  const std::u8string name = file.filename().u8string();
  return std::string(name.begin(), name.end());
}

void print_split_skipped(const fs::path& file, const std::string& err) {
  print_line(std::string(translations::VIZ_LOG) +
             translations::tr("log_viz_mesh_split_skipped", {{"file", file_name_text(file)}, {"err", err}}));
}

}  // namespace

std::optional<TriangleList> parse_binary_stl(std::string_view bytes, std::string* why) {
  // The count sits in bytes 80 to 83, so it can be read only once 84 bytes are known to be there.
  if (bytes.size() < HEADER_SIZE + 4) {
    set_why(why, "shorter than 84 bytes");
    return std::nullopt;
  }
  std::uint32_t n = 0;
  std::memcpy(&n, bytes.data() + HEADER_SIZE, 4);
  // Computed in 64 bits: a hostile or damaged count near 2^32 times 50 would wrap in 32 bits and
  // could match by chance. Two triangles give 84 + 100 = 184. The comparison comes before the list
  // is allocated, so the count cannot ask for more memory than the real size justifies.
  const std::uint64_t expected = HEADER_SIZE + 4 + RECORD_SIZE * static_cast<std::uint64_t>(n);
  if (bytes.size() != expected) {
    set_why(why,
            "size " + std::to_string(bytes.size()) + " does not match " + std::to_string(n) + " triangles");
    return std::nullopt;
  }
  TriangleList out(n);
  const char* p = bytes.data() + HEADER_SIZE + 4;
  for (std::uint32_t k = 0; k < n; ++k, p += RECORD_SIZE) {
    for (int v = 0; v < 3; ++v) {
      // The first 12 bytes are the normal. Vertex 2 starts at 12 + 24 = 36 and ends at 48, just
      // before the attribute count.
      const char* q = p + 12 + 12 * v;
      out[k][v] = Eigen::Vector3d(read_float(q), read_float(q + 4), read_float(q + 8));
    }
  }
  return out;
}

std::optional<TriangleList> read_binary_stl(const fs::path& file, std::string* why,
                                            std::uintmax_t max_bytes) {
  Failure failure = Failure::none;
  return read_stl(file, max_bytes, why, failure);
}

std::string binary_stl_bytes(const TriangleList& triangles, std::string_view header) {
  if (header.size() > HEADER_SIZE) throw std::invalid_argument("STL header longer than 80 bytes");
  if (header.starts_with("solid")) {
    throw std::invalid_argument("a binary STL header must not begin with \"solid\"");
  }
  if (triangles.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("too many triangles for one STL file");
  }
  std::string out(header);
  out.resize(HEADER_SIZE, '\0');
  put_u32(out, static_cast<std::uint32_t>(triangles.size()));
  for (const Triangle& t : triangles) {
    Eigen::Vector3f v[3];
    // Rounded to float before the normal is computed, so the normal belongs to the vertices as
    // stored. A thin triangle may become degenerate only through this rounding.
    for (int i = 0; i < 3; ++i) v[i] = t[i].cast<float>();
    Eigen::Vector3f normal = (v[1] - v[0]).cross(v[2] - v[0]);
    const float len = normal.norm();
    // A zero-length normal would divide to NaN; the test writes zeros instead.
    normal = len > 0 ? Eigen::Vector3f(normal / len) : Eigen::Vector3f::Zero();
    for (int i = 0; i < 3; ++i) put_float(out, normal[i]);
    for (const auto& p : v) {
      for (int i = 0; i < 3; ++i) put_float(out, p[i]);
    }
    out.append(2, '\0');
  }
  return out;
}

void write_binary_stl(const fs::path& file, const TriangleList& triangles, std::string_view header) {
  const std::string bytes = binary_stl_bytes(triangles, header);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushed before the last check, because an error that first shows when the destructor closes
  // the stream would go unnoticed.
  if (out) out.flush();
  if (!out) {
    throw fs::filesystem_error("cannot write STL file", file, std::make_error_code(std::errc::io_error));
  }
}

TriangleList box_mesh(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi) {
  // Bits 0, 1 and 2 of the corner number choose hi over lo in x, y and z: corner 5 is (hi.x, lo.y,
  // hi.z). The face table depends on this numbering; its order makes the faces point outward as
  // long as lo is below hi on each axis.
  auto corner = [&](int c) {
    return Eigen::Vector3d(c & 1 ? hi.x() : lo.x(), c & 2 ? hi.y() : lo.y(), c & 4 ? hi.z() : lo.z());
  };
  constexpr int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                               {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  TriangleList out;
  for (const auto& f : faces) {
    out.push_back({corner(f[0]), corner(f[1]), corner(f[2])});
    out.push_back({corner(f[0]), corner(f[2]), corner(f[3])});
  }
  return out;
}

std::vector<MeshPart> mesh_bodies(const TriangleList& triangles, const Eigen::Vector3d& reference) {
  using Key = std::array<double, 3>;
  // Rounding groups vertices into cells rather than by distance: 0.0000004 and 0.0000006 get
  // different keys although they are closer together than one step.
  auto key_of = [](const Eigen::Vector3d& v) {
    // + 0.0: a rounded -0.0 is the same vertex as 0.0.
    return Key{round_to(v.x(), 6) + 0.0, round_to(v.y(), 6) + 0.0, round_to(v.z(), 6) + 0.0};
  };
  // Later triangles overwrite earlier ones, so each vertex ends up with the index of the last
  // triangle that uses it.
  std::map<Key, std::size_t> last_use;
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    for (const auto& v : triangles[t]) last_use[key_of(v)] = t;
  }
  std::vector<MeshPart> parts;
  std::size_t start = 0, reach = 0;
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    // reach is the furthest triangle tied to the current run. It is at least t, since the
    // triangle's own vertices are used there, so equality means that nothing later touches the
    // run. If triangle 0 shares a vertex with triangle 2 and triangle 3 stands alone, reach stays
    // 2 until t = 2, giving the runs {0, 3} and {3, 1} as start and count.
    for (const auto& v : triangles[t]) reach = std::max(reach, last_use[key_of(v)]);
    if (reach == t) {
      parts.push_back({start, t + 1 - start, "part"});
      start = t + 1;
    }
  }
  std::size_t nearest = 0;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (std::size_t t = parts[i].start; t < parts[i].start + parts[i].count; ++t) {
      for (const auto& v : triangles[t]) sum += v;
    }
    // The mean of the triangle corners, with shared vertices counted once per use, so finely cut
    // regions weigh more than coarse ones.
    const Eigen::Vector3d centroid = sum / static_cast<double>(3 * parts[i].count);
    const double d = (centroid - reference).norm();
    // With equal distances the earlier part keeps the role.
    if (d < best) {
      best = d;
      nearest = i;
    }
  }
  if (!parts.empty()) parts[nearest].role = "bracket";
  return parts;
}

std::optional<std::vector<MeshPart>> split_mesh_parts(const fs::path& stl_file,
                                                      const Eigen::Vector3d& reference,
                                                      std::uintmax_t max_bytes) {
  std::optional<TriangleList> mesh;
  try {
    std::string why;
    Failure failure = Failure::none;
    mesh = read_stl(stl_file, max_bytes, &why, failure);
    if (failure == Failure::refused) print_split_skipped(stl_file, why);
  } catch (const std::exception& e) {
    print_split_skipped(stl_file, e.what());
    return std::nullopt;
  }
  // Outside the try block because the overload called next catches and logs its own errors.
  if (!mesh) return std::nullopt;
  return split_mesh_parts(*mesh, stl_file, reference);
}

std::optional<std::vector<MeshPart>> split_mesh_parts(const TriangleList& mesh, const fs::path& stl_file,
                                                      const Eigen::Vector3d& reference) {
  try {
    if (mesh.empty()) return std::nullopt;
    std::vector<MeshPart> parts = mesh_bodies(mesh, reference);
    // A single body leaves nothing to tell apart, so the caller gets the same answer as for an
    // empty mesh.
    if (parts.size() < 2) return std::nullopt;
    return parts;
  } catch (const std::exception& e) {
    print_split_skipped(stl_file, e.what());
    return std::nullopt;
  }
}

std::optional<std::vector<MeshPart>> split_mesh_parts(const fs::path& root, const fs::path& relative,
                                                      const Eigen::Vector3d& reference,
                                                      std::uintmax_t max_bytes) {
  const ContainedFile file = contained_file(root, relative);
  switch (file.status) {
    // Reads the path that contained_file returned instead of joining root and relative again, so
    // the file opened is the one that was checked.
    case ContainedFile::Status::found: return split_mesh_parts(file.real, reference, max_bytes);
    case ContainedFile::Status::missing: return std::nullopt;
    case ContainedFile::Status::outside:
      print_split_skipped(relative, "the path " + relative.generic_string() + " leaves the asset folder");
      return std::nullopt;
    case ContainedFile::Status::not_regular:
      print_split_skipped(relative, "not a regular file");
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quorvel::robot_model
