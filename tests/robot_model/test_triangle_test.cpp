// Exact triangle tests: the separating-axis table and the counts of the
// triangle-set test against brute-force oracles.
#include "robot_model/triangle_test.h"

#include <random>

#include <gtest/gtest.h>

#include "tests/robot_model/geometry_oracle.h"

namespace quorvel::robot_model {
namespace {

using Eigen::Vector3d;
using Tri = std::array<Vector3d, 3>;

// Checks the exact triangle intersection test on chosen pairs, then on random pairs against an
// independent oracle, and last the count over two sets of triangles. The helper below flattens
// triangles into three consecutive vertices each and computes the boxes once all vertices are in,
// since the set count takes its input in that form. The set tests cover both a full count and the
// early stop after the first chunk with hits.
WorldTriangles world(const std::vector<Tri>& tris) {
  WorldTriangles w;
  for (const Tri& t : tris) w.vertices.insert(w.vertices.end(), t.begin(), t.end());
  compute_boxes(w);
  return w;
}

TEST(SeparatingAxis, TouchingCountsAndAnyGapDoesNot) {
  const Tri base = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)};
  struct Case {
    const char* name;
    Tri other;
    bool hit;
  };
  // The test has no tolerance: contact at distance zero is a hit, while a gap of 1e-9 must already
  // separate.
  const double gap = 1e-9;
  const Case cases[] = {
      {"crossing", {Vector3d(0.2, 0.2, -0.5), Vector3d(0.3, 0.2, 0.5), Vector3d(0.2, 0.3, 0.5)}, true},
      {"sharing exactly one vertex", {Vector3d(0, 0, 0), Vector3d(-1, 0, 1), Vector3d(0, -1, 1)}, true},
      {"one vertex 1e-9 beyond a shared corner",
       {Vector3d(0, 0, -gap), Vector3d(-1, 0, -1), Vector3d(0, -1, -1)},
       false},
      {"vertex on the face", {Vector3d(0.25, 0.25, 0), Vector3d(0.3, 0.2, 1), Vector3d(0.2, 0.3, 1)}, true},
      {"vertex 1e-9 above the face",
       {Vector3d(0.25, 0.25, gap), Vector3d(0.3, 0.2, 1), Vector3d(0.2, 0.3, 1)},
       false},
      {"sharing an edge, folded", {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, -1, 1)}, true},
      // Coplanar, apart within the plane, boxes overlapping: only the normals
      // are tried, and they do not separate.
      {"coplanar apart, boxes overlapping",
       {Vector3d(1, 1, 0), Vector3d(0.6, 1, 0), Vector3d(1, 0.6, 0)},
       true},
      {"the same, 1e-9 out of the plane",
       {Vector3d(1, 1, gap), Vector3d(0.6, 1, gap), Vector3d(1, 0.6, gap)},
       false},
      {"coplanar, overlapping", {Vector3d(0.1, 0.1, 0), Vector3d(2, 0.1, 0), Vector3d(0.1, 2, 0)}, true},
      {"parallel 1e-9 apart", {Vector3d(0, 0, gap), Vector3d(1, 0, gap), Vector3d(0, 1, gap)}, false},
      {"skew, boxes overlapping, edge axis separates",
       {Vector3d(0.6, 0.6, -0.5), Vector3d(0.7, 0.6, 0.5), Vector3d(0.6, 0.7, 0.5)},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(triangles_intersect(base.data(), c.other.data()), c.hit) << c.name;
    // Swapping the arguments exchanges the roles of the two triangles' normals and edges, so an
    // axis handled for one side only would show here.
    EXPECT_EQ(triangles_intersect(c.other.data(), base.data()), c.hit) << c.name << " (swapped)";
  }
}

// The centre lies in the unit cube and each corner within size of it on every axis, so size sets
// how often two triangles meet.
Tri random_triangle(std::mt19937_64& rng, double size) {
  std::uniform_real_distribution<double> at(0, 1), d(-size, size);
  const Vector3d c(at(rng), at(rng), at(rng));
  return {c + Vector3d(d(rng), d(rng), d(rng)), c + Vector3d(d(rng), d(rng), d(rng)),
          c + Vector3d(d(rng), d(rng), d(rng))};
}

TEST(SeparatingAxis, AgreesWithTheEdgeThroughFaceOracle) {
  std::mt19937_64 rng(42);
  int hits = 0;
  for (int n = 0; n < 200000; ++n) {
    const Tri p = random_triangle(rng, 0.3), q = random_triangle(rng, 0.3);
    // Random triangles are practically never coplanar, so the rule that coplanar triangles with
    // overlapping boxes count as hits cannot make the two methods disagree.
    const bool expected = oracle::triangles_cross(p.data(), q.data());
    ASSERT_EQ(triangles_intersect(p.data(), q.data()), expected) << "pair " << n;
    hits += expected;
  }
  EXPECT_GT(hits, 1000);  // the sample holds both outcomes in number
}

TEST(TriangleSets, CountsEqualABruteForceCountOverAllPairs) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<Tri> a, b;
    // The sizes vary separately, from 1 to 40 and from 1 to 30; round 40 gives 1 and 11. The
    // brute-force sum covers every pair, so it matches only while no later chunk of A is skipped,
    // which these small sets ensure.
    const int na = 1 + round % 40, nb = 1 + (round * 7) % 30;
    for (int i = 0; i < na; ++i) a.push_back(random_triangle(rng, 0.15));
    for (int i = 0; i < nb; ++i) b.push_back(random_triangle(rng, 0.15));
    std::size_t expected = 0;
    for (const Tri& p : a) {
      for (const Tri& q : b) expected += oracle::triangles_cross(p.data(), q.data());
    }
    EXPECT_EQ(count_intersections(world(a), world(b)), expected) << "round " << round;
  }
}

TEST(TriangleSets, TheCountIsThatOfTheFirstChunkWithHits) {
  const Tri q = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)};
  const Tri hit = {Vector3d(0.2, 0.2, -0.5), Vector3d(0.3, 0.2, 0.5), Vector3d(0.2, 0.3, 0.5)};
  // At z = 0 this triangle has x + y = 1.25, beyond the edge x + y = 1 of q, yet their boxes
  // overlap, so a box check alone cannot discard it. The hit triangle has x + y = 0.45 there and
  // passes through q.
  const Tri miss = {Vector3d(0.6, 0.6, -0.5), Vector3d(0.7, 0.6, 0.5), Vector3d(0.6, 0.7, 0.5)};
  // 1000 kept triangles in B make chunks of 1000 rows of A.
  const std::vector<Tri> b(1000, q);
  struct Case {
    std::vector<std::size_t> hits_at;  // rows of A that hit
    std::size_t count;
  };
  const Case cases[] = {
      {{5, 7, 1500}, 2 * 1000},  // the second chunk's hit is not counted
      {{1200, 1999}, 2 * 1000},  // the first chunk has none
      {{999, 1000}, 1 * 1000},   // last row of the first chunk
      {{}, 0},
  };
  for (const Case& c : cases) {
    std::vector<Tri> a(2000, miss);
    for (std::size_t i : c.hits_at) a[i] = hit;
    // All triangles of B are the same, so each hitting row of A adds 1000. Rows 5 and 7 give 2000,
    // and row 1500 adds nothing because the search stops after rows 0 to 999.
    EXPECT_EQ(count_intersections(world(a), world(b)), c.count);
  }
}

}  // namespace
}  // namespace quorvel::robot_model
