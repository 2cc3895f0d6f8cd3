// Binary STL reading and writing, and the split of a mesh into bodies.
#include "robot_model/stl_mesh.h"

#include <cstring>

#include <gtest/gtest.h>

#include "common/console.h"
#include "tests/robot_model/asset_fixture.h"

namespace quorvel::robot_model::test {
namespace {

// Feeds hand-built byte strings, written files and box meshes to the binary STL reader, the writer
// and the body splitter. The helper below makes an 80-byte header, a four-byte count and zeroed
// records whose length is chosen apart from the count, so a case can make the two disagree. The
// splitter is tested on triangle lists first and then on files, where an unreadable mesh and a
// mesh of one body both give no parts.
std::string with_count(std::uint32_t n, std::size_t records_bytes) {
  std::string b(80, 'h');
  char c[4];
  std::memcpy(c, &n, 4);
  b.append(c, 4);
  b.append(records_bytes, '\0');
  return b;
}

TEST(BinaryStl, OnlyAFileOfExactly84Plus50nBytesIsAMesh) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> triangles;
  };
  // The wrapping count is 1460288881: 50 times it is 17 * 2^32 + 18, so a 32-bit sum gives 84 + 18
  // = 102, exactly the length of that input. The text STL is 105 bytes long, and its count field
  // would hold the letters "loop".
  const Case cases[] = {
      {"83 bytes", std::string(83, '\0'), std::nullopt},
      {"empty mesh", with_count(0, 0), 0},
      {"two triangles", with_count(2, 100), 2},
      {"one byte more", with_count(2, 101), std::nullopt},
      {"one byte less", with_count(2, 99), std::nullopt},
      // 84 + 50 n is 102 in 32-bit arithmetic for this n: the size must not wrap.
      {"count that wraps in 32 bits", with_count(0x570a3d71u, 18), std::nullopt},
      {"text STL",
       "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
       "vertex 0 1 0\nendloop\nendfacet\nendsolid x\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mesh = parse_binary_stl(c.bytes);
    ASSERT_EQ(mesh.has_value(), c.triangles.has_value());
    if (mesh) {
      EXPECT_EQ(mesh->size(), *c.triangles);
    }
  }
}

TEST(BinaryStl, ADeviceIsNeverRead) {
  std::string why;
  EXPECT_FALSE(read_binary_stl("/dev/zero", &why));  // it would never end
  EXPECT_EQ(why, "not a regular file");
  EXPECT_FALSE(split_mesh_parts("/dev/zero", Vector3d::Zero()));
}

TEST(BinaryStl, WrittenTrianglesReadBackAsFloats) {
  const TriangleList tris = {{Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)},
                             {Vector3d(0.1, 0.2, 0.3), Vector3d(-1.5, 2, 1e-3), Vector3d(0, 0, 7)}};
  const std::string bytes = binary_stl_bytes(tris, "q");
  ASSERT_EQ(bytes.size(), 84u + 100u);
  // Each 50-byte record starts with the normal, so its z is the third float, 8 bytes past the
  // 84-byte preamble. The corners run counter-clockwise seen from +z, which gives +1.
  float nz;
  std::memcpy(&nz, bytes.data() + 84 + 8, 4);
  EXPECT_EQ(nz, 1.0f);  // the facet normal of the first triangle
  const auto back = parse_binary_stl(bytes);
  ASSERT_TRUE(back);
  for (std::size_t k = 0; k < tris.size(); ++k) {
    for (int v = 0; v < 3; ++v) {
      // The file stores 32-bit floats, so 0.1 does not come back as the same double; the expected
      // value is narrowed the same way.
      EXPECT_EQ((*back)[k][v], tris[k][v].cast<float>().cast<double>());
    }
  }
  // Text STL begins with "solid", so a binary header must not, and 81 characters do not fit the
  // 80-byte header.
  EXPECT_THROW(binary_stl_bytes(tris, "solid header"), std::invalid_argument);
  EXPECT_THROW(binary_stl_bytes(tris, std::string(81, 'x')), std::invalid_argument);
}

TEST(MeshSplit, BodiesEndWhereNoLaterTriangleSharesAVertex) {
  const TriangleList housing = box(0, 0, 0, 1, 1, 1);
  const TriangleList bracket = box(2, 0, 0, 2.5, 0.5, 0.5);
  // This point lies on an edge of the bracket and 1.2 from the housing, so it decides which body
  // gets the bracket role.
  const Vector3d near_bracket(2.2, 0, 0);
  struct Case {
    const char* name;
    TriangleList mesh;
    std::vector<MeshPart> parts;
  };
  // A triangle far away but reusing a corner of the housing ties everything
  // before it into one body.
  TriangleList tied = joined(housing, bracket);
  tied.push_back({Vector3d(0, 0, 0), Vector3d(5, 5, 5), Vector3d(5, 6, 5)});
  // Corners that differ only beyond the sixth decimal are the same vertex.
  TriangleList close = joined(box(0, 0, 0, 1, 1, 1), box(1 + 4e-7, 0, 0, 2, 1, 1));
  // A part is a start triangle, a count and a role; a box has 12 triangles, so the second body
  // starts at 12. A mesh of one body is still given the bracket role here.
  const Case cases[] = {
      {"two bodies, bracket second", joined(housing, bracket), {{0, 12, "part"}, {12, 12, "bracket"}}},
      {"bracket first", joined(bracket, housing), {{0, 12, "bracket"}, {12, 12, "part"}}},
      {"three bodies",
       joined(joined(housing, bracket), box(9, 9, 9, 10, 10, 10)),
       {{0, 12, "part"}, {12, 12, "bracket"}, {24, 12, "part"}}},
      {"tied by a later triangle", tied, {{0, 25, "bracket"}}},
      {"rounded to six places", close, {{0, 24, "bracket"}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mesh_bodies(c.mesh, near_bracket), c.parts);
  }
}

TEST(MeshSplit, AFileGivesPartsOnlyWhenItHoldsSeveralBodies) {
  AssetFolder a;
  const Vector3d ref(2.2, 0, 0);
  const auto two = a.mesh("t", "two.STL", joined(box(0, 0, 0, 1, 1, 1), box(2, 0, 0, 3, 1, 1)));
  const auto one = a.mesh("t", "one.STL", box(0, 0, 0, 1, 1, 1));
  const auto empty = a.mesh("t", "empty.STL", {});
  const auto bad = a.raw("t", "bad.STL", with_count(1, 51));
  LineCapture lines;
  const auto parts = split_mesh_parts(two, ref);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[1].role, "bracket");
  EXPECT_FALSE(split_mesh_parts(one, ref));
  EXPECT_FALSE(split_mesh_parts(empty, ref));
  EXPECT_FALSE(split_mesh_parts(bad, ref));
  EXPECT_FALSE(split_mesh_parts(a.root() / "missing.STL", ref));
  // None of these failures may log a line, not even the malformed file, which is one byte too long
  // for its count.
  EXPECT_TRUE(lines.lines().empty());
}

}  // namespace
}  // namespace quorvel::robot_model::test
