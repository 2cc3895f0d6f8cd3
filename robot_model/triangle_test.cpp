/*
 * Counts how many triangle pairs of two world triangle sets intersect, rejecting by box before
 * running the costlier axis test. compute_boxes has to run after vertices are filled or moved and
 * before counting, because the counting takes its set sizes and its rejections from the stored
 * boxes. Triangles of A are first narrowed against the box around B, then those of B against the
 * box around A's survivors, and the remaining pairs go through triangles_intersect.
 */
#include "robot_model/triangle_test.h"

#include <algorithm>
#include <limits>

namespace quorvel::robot_model {
namespace {

using Eigen::Vector3d;

constexpr double AXIS_EPS = 1e-12;

// The axis need not be of unit length, since both triangles' projections stretch by the same
// factor. Parallel edges give a cross product near zero, which has no usable direction, so false
// here means "not separated by this axis" and leaves the verdict to the others.
bool separates(const Vector3d& axis, const Vector3d* p, const Vector3d* q) {
  if (axis.norm() <= AXIS_EPS) return false;
  const double p0 = axis.dot(p[0]), p1 = axis.dot(p[1]), p2 = axis.dot(p[2]);
  const double q0 = axis.dot(q[0]), q1 = axis.dot(q[1]), q2 = axis.dot(q[2]);
  const double pmin = std::min({p0, p1, p2}), pmax = std::max({p0, p1, p2});
  const double qmin = std::min({q0, q1, q2}), qmax = std::max({q0, q1, q2});
  return pmax < qmin || qmax < pmin;
}

}  // namespace

bool triangles_intersect(const Vector3d* p, const Vector3d* q) {
  const Vector3d ep[3] = {p[1] - p[0], p[2] - p[1], p[0] - p[2]};
  const Vector3d eq[3] = {q[1] - q[0], q[2] - q[1], q[0] - q[2]};
  if (separates(ep[0].cross(ep[1]), p, q)) return false;
  if (separates(eq[0].cross(eq[1]), p, q)) return false;
  for (const Vector3d& a : ep) {
    for (const Vector3d& b : eq) {
      if (separates(a.cross(b), p, q)) return false;
    }
  }
  return true;
}

void compute_boxes(WorldTriangles& w) {
  const std::size_t n = w.vertices.size() / 3;
  w.boxes.resize(n);
  Vector3d lo = Vector3d::Constant(std::numeric_limits<double>::infinity());
  // The bounds start inverted, so an empty set keeps lo at +infinity and hi at -infinity, and
  // boxes_overlap rejects that box against finite ones.
  Vector3d hi = -lo;
  for (std::size_t k = 0; k < n; ++k) {
    const Vector3d* t = w.triangle(k);
    const Vector3d tlo = t[0].cwiseMin(t[1]).cwiseMin(t[2]);
    const Vector3d thi = t[0].cwiseMax(t[1]).cwiseMax(t[2]);
    w.boxes[k] = {tlo, thi};
    lo = lo.cwiseMin(tlo);
    hi = hi.cwiseMax(thi);
  }
  w.all = {lo, hi};
}

std::size_t count_intersections(const WorldTriangles& a, const WorldTriangles& b) {
  std::vector<std::size_t> keep_a, keep_b;
  return count_intersections(a, b, keep_a, keep_b);
}

std::size_t count_intersections(const WorldTriangles& a, const WorldTriangles& b,
                                std::vector<std::size_t>& keep_a, std::vector<std::size_t>& keep_b) {
  keep_a.clear();
  keep_b.clear();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (boxes_overlap(a.boxes[i], b.all)) keep_a.push_back(i);
  }
  if (keep_a.empty()) return 0;
  Box3 around_a{a.boxes[keep_a[0]].lo, a.boxes[keep_a[0]].hi};
  for (std::size_t i : keep_a) {
    around_a.lo = around_a.lo.cwiseMin(a.boxes[i].lo);
    around_a.hi = around_a.hi.cwiseMax(a.boxes[i].hi);
  }
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (boxes_overlap(b.boxes[j], around_a)) keep_b.push_back(j);
  }
  if (keep_b.empty()) return 0;
  // With 3,000 kept triangles of B a chunk is 333 rows; above a million the quotient is 0, and the
  // minimum of 1 keeps the loop advancing.
  const std::size_t rows = std::max<std::size_t>(1, CHUNK_PAIRS / keep_b.size());
  for (std::size_t start = 0; start < keep_a.size(); start += rows) {
    const std::size_t end = std::min(keep_a.size(), start + rows);
    std::size_t count = 0;
    for (std::size_t r = start; r < end; ++r) {
      const std::size_t i = keep_a[r];
      for (std::size_t j : keep_b) {
        if (boxes_overlap(a.boxes[i], b.boxes[j]) && triangles_intersect(a.triangle(i), b.triangle(j))) {
          ++count;
        }
      }
    }
    if (count > 0) return count;
  }
  return 0;
}

}  // namespace quorvel::robot_model
