// Independent geometry for checking the collision model: exact distances
// between triangles (closest points after Ericson, Real-Time Collision
// Detection, 5.1.5 and 5.1.9), an edge-through-face intersection test for
// triangles in general position, and the plain count of intersecting
// triangle pairs of two links with a separating-axis test of its own.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "robot_model/triangle_test.h"

namespace quorvel::robot_model::oracle {

using Eigen::Vector3d;

inline Vector3d closest_on_triangle(const Vector3d& p, const Vector3d& a, const Vector3d& b,
                                    const Vector3d& c) {
  const Vector3d ab = b - a, ac = c - a, ap = p - a;
  const double d1 = ab.dot(ap), d2 = ac.dot(ap);
  if (d1 <= 0 && d2 <= 0) return a;
  const Vector3d bp = p - b;
  const double d3 = ab.dot(bp), d4 = ac.dot(bp);
  if (d3 >= 0 && d4 <= d3) return b;
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + d1 / (d1 - d3) * ab;
  const Vector3d cp = p - c;
  const double d5 = ab.dot(cp), d6 = ac.dot(cp);
  if (d6 >= 0 && d5 <= d6) return c;
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + d2 / (d2 - d6) * ac;
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
    return b + (d4 - d3) / ((d4 - d3) + (d5 - d6)) * (c - b);
  }
  const double denom = 1 / (va + vb + vc);
  return a + ab * (vb * denom) + ac * (vc * denom);
}

inline double segment_distance(const Vector3d& p1, const Vector3d& q1, const Vector3d& p2,
                               const Vector3d& q2) {
  const Vector3d d1 = q1 - p1, d2 = q2 - p2, r = p1 - p2;
  const double a = d1.dot(d1), e = d2.dot(d2), f = d2.dot(r);
  double s = 0, t = 0;
  if (a <= 1e-30 && e <= 1e-30) return r.norm();
  if (a <= 1e-30) {
    t = std::clamp(f / e, 0.0, 1.0);
  } else {
    const double c = d1.dot(r);
    if (e <= 1e-30) {
      s = std::clamp(-c / a, 0.0, 1.0);
    } else {
      const double b = d1.dot(d2), denom = a * e - b * b;
      s = denom > 0 ? std::clamp((b * f - c * e) / denom, 0.0, 1.0) : 0.0;
      t = (b * s + f) / e;
      if (t < 0) {
        t = 0;
        s = std::clamp(-c / a, 0.0, 1.0);
      } else if (t > 1) {
        t = 1;
        s = std::clamp((b - c) / a, 0.0, 1.0);
      }
    }
  }
  return ((p1 + d1 * s) - (p2 + d2 * t)).norm();
}

// True when segment pq passes through the triangle (a, b, c) in general
// position (not in its plane).
inline bool segment_hits_triangle(const Vector3d& p, const Vector3d& q, const Vector3d& a, const Vector3d& b,
                                  const Vector3d& c) {
  const Vector3d n = (b - a).cross(c - a);
  const double dp = n.dot(p - a), dq = n.dot(q - a);
  if ((dp > 0 && dq > 0) || (dp < 0 && dq < 0) || dp == dq) return false;
  const Vector3d x = p + (q - p) * (dp / (dp - dq));
  const double s0 = n.dot((b - a).cross(x - a)), s1 = n.dot((c - b).cross(x - b)),
               s2 = n.dot((a - c).cross(x - c));
  return (s0 >= 0 && s1 >= 0 && s2 >= 0) || (s0 <= 0 && s1 <= 0 && s2 <= 0);
}

// Triangles in general position intersect when an edge of one passes
// through the other.
inline bool triangles_cross(const Vector3d* p, const Vector3d* q) {
  for (int i = 0; i < 3; ++i) {
    if (segment_hits_triangle(p[i], p[(i + 1) % 3], q[0], q[1], q[2])) return true;
    if (segment_hits_triangle(q[i], q[(i + 1) % 3], p[0], p[1], p[2])) return true;
  }
  return false;
}

// Distance of two triangles that do not intersect.
inline double triangle_distance(const Vector3d* p, const Vector3d* q) {
  double d = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 3; ++i) {
    d = std::min(d, (p[i] - closest_on_triangle(p[i], q[0], q[1], q[2])).norm());
    d = std::min(d, (q[i] - closest_on_triangle(q[i], p[0], p[1], p[2])).norm());
    for (int k = 0; k < 3; ++k) {
      d = std::min(d, segment_distance(p[i], p[(i + 1) % 3], q[k], q[(k + 1) % 3]));
    }
  }
  return d;
}

// Smallest distance between two triangle sets, looked for only up to
// `within`: returns `within` when nothing is closer.
inline double set_distance(const WorldTriangles& a, const WorldTriangles& b, double within) {
  const Vector3d margin = Vector3d::Constant(within);
  double best = within;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Box3 grown{a.boxes[i].lo - margin, a.boxes[i].hi + margin};
    if (!boxes_overlap(grown, b.all)) continue;
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (!boxes_overlap(grown, b.boxes[j])) continue;
      best = std::min(best, triangle_distance(a.triangle(i), b.triangle(j)));
    }
  }
  return best;
}

// The separating-axis test of two triangles written out on its own: the two
// normals and the nine edge cross products, an axis of length at most 1e-12
// skipped, and an axis separates when one triangle's projections all lie
// strictly below the other's.
inline bool sat_touch(const Vector3d* p, const Vector3d* q) {
  const std::array<Vector3d, 3> ep = {p[1] - p[0], p[2] - p[1], p[0] - p[2]};
  const std::array<Vector3d, 3> eq = {q[1] - q[0], q[2] - q[1], q[0] - q[2]};
  std::array<Vector3d, 11> axes = {ep[0].cross(ep[1]), eq[0].cross(eq[1])};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) axes[static_cast<std::size_t>(2 + 3 * i + k)] = ep[i].cross(eq[k]);
  }
  for (const Vector3d& axis : axes) {
    if (axis.norm() <= 1e-12) continue;
    double plo = std::numeric_limits<double>::infinity(), phi = -plo, qlo = plo, qhi = -plo;
    for (int v = 0; v < 3; ++v) {
      plo = std::min(plo, axis.dot(p[v]));
      phi = std::max(phi, axis.dot(p[v]));
      qlo = std::min(qlo, axis.dot(q[v]));
      qhi = std::max(qhi, axis.dot(q[v]));
    }
    if (phi < qlo || qhi < plo) return false;
  }
  return true;
}

// The intersecting triangle pairs of two links as the plain cascade counts
// them: triangles of a whose boxes reach b's box, triangles of b whose boxes
// reach the box around those, then every pair with overlapping boxes in
// chunks of max(1, 1,000,000 / kept of b) kept triangles of a; the count of
// the first chunk that has any.
inline std::size_t cascade_count(const WorldTriangles& a, const WorldTriangles& b) {
  std::vector<std::size_t> keep_a, keep_b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (boxes_overlap(a.boxes[i], b.all)) keep_a.push_back(i);
  }
  if (keep_a.empty()) return 0;
  Box3 around = a.boxes[keep_a[0]];
  for (std::size_t i : keep_a) {
    around.lo = around.lo.cwiseMin(a.boxes[i].lo);
    around.hi = around.hi.cwiseMax(a.boxes[i].hi);
  }
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (boxes_overlap(b.boxes[j], around)) keep_b.push_back(j);
  }
  if (keep_b.empty()) return 0;
  const std::size_t rows = std::max<std::size_t>(1, 1'000'000 / keep_b.size());
  for (std::size_t start = 0; start < keep_a.size(); start += rows) {
    std::size_t count = 0;
    for (std::size_t r = start; r < std::min(keep_a.size(), start + rows); ++r) {
      for (std::size_t j : keep_b) {
        count +=
            boxes_overlap(a.boxes[keep_a[r]], b.boxes[j]) && sat_touch(a.triangle(keep_a[r]), b.triangle(j));
      }
    }
    if (count > 0) return count;
  }
  return 0;
}

}  // namespace quorvel::robot_model::oracle
