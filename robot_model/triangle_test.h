// Exact triangle tests of the self-collision model.
//
// Separating-axis test of two triangles: the candidate axes are the two
// normals and the nine cross products of an edge of one with an edge of the
// other; an axis of length at most 1e-12 is skipped; an axis separates when
// the largest projection of one triangle is strictly smaller than the
// smallest of the other. Triangles that touch (a shared vertex, an edge on a
// face) therefore intersect, and coplanar triangles whose projections overlap
// on their common normal count as intersecting even when they are apart
// within their plane: only surfaces meant to be apart are ever tested.
//
// Triangle-set test: the count of intersecting triangle pairs of two world
// triangle sets after the triangle-box rejections, cut into chunks of about
// one million box tests; the count of the first chunk that has any.
//
// Units: whatever the vertices are in (metres in the model). Pure functions.
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace quorvel::robot_model {

// An axis-aligned box, ends included.
struct Box3 {
  Eigen::Vector3d lo, hi;
};

inline bool boxes_overlap(const Box3& a, const Box3& b) {
  return !(a.lo.x() > b.hi.x() || b.lo.x() > a.hi.x() || a.lo.y() > b.hi.y() || b.lo.y() > a.hi.y() ||
           a.lo.z() > b.hi.z() || b.lo.z() > a.hi.z());
}

bool triangles_intersect(const Eigen::Vector3d* p, const Eigen::Vector3d* q);

// World triangles of one link: three vertices per triangle, one box each,
// and the box around them all.
struct WorldTriangles {
  std::vector<Eigen::Vector3d> vertices;  // 3 n
  std::vector<Box3> boxes;                // n
  Box3 all{};
  std::size_t size() const { return boxes.size(); }
  const Eigen::Vector3d* triangle(std::size_t k) const { return vertices.data() + 3 * k; }
};

// Boxes of each triangle and of the whole set, from the vertices.
void compute_boxes(WorldTriangles& w);

// Box tests per chunk: chunks of max(1, CHUNK_PAIRS / kept triangles of B) rows.
inline constexpr std::size_t CHUNK_PAIRS = 1'000'000;

std::size_t count_intersections(const WorldTriangles& a, const WorldTriangles& b);
// The same with the caller's working lists (kept triangle indices), so that
// repeated calls need no allocation.
std::size_t count_intersections(const WorldTriangles& a, const WorldTriangles& b,
                                std::vector<std::size_t>& keep_a, std::vector<std::size_t>& keep_b);

}  // namespace quorvel::robot_model
