/*
 * Builds the arm, gripper and suction cup from simple solids and writes them as URDF text and
 * binary STL files. The shape helpers draw a convex counter-clockwise section in a Frame and
 * extrude it, adding outward-facing triangles to a list; the mesh functions stack such solids in
 * their link's own frame, in metres. The model functions pair these meshes with joint text, so
 * mesh coordinates and joint origins have to be changed together. model_files collects the results
 * in memory by relative path, and write_model_files puts them on disk.
 */
#include "robot_model/tools/model_generator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <numbers>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "arm/arm_description.h"
#include "common/py_format.h"
#include "robot_model/stl_mesh.h"

namespace fs = std::filesystem;

namespace quorvel::robot_model::generator {
namespace {

using V2 = Eigen::Vector2d;
using V3 = Eigen::Vector3d;
constexpr double PI = std::numbers::pi;

// --- solids ---------------------------------------------------------------

// A right-handed frame: sections are drawn in (u, v) and drawn out along w.
struct Frame {
  // u x v = w has to hold: the winding in loft, prism and cap relies on it to make faces point
  // outward.
  V3 origin, u, v, w;
};

// Sections across the axis `axis` ('x', 'y' or 'z') through origin.
Frame across(char axis, const V3& origin = V3::Zero()) {
  // The section axes follow in cyclic order, so for 'y' the first section coordinate is z and the
  // second is x. A circle {0.166, 0.055, 0.042} drawn across 'y' is therefore centred at z =
  // 0.166, x = 0.055. Any letter other than 'x' and 'y' gives the z frame.
  switch (axis) {
    case 'x': return {origin, V3::UnitY(), V3::UnitZ(), V3::UnitX()};
    case 'y': return {origin, V3::UnitZ(), V3::UnitX(), V3::UnitY()};
    default: return {origin, V3::UnitX(), V3::UnitY(), V3::UnitZ()};
  }
}

V3 at(const Frame& f, const V2& p, double h) { return f.origin + p.x() * f.u + p.y() * f.v + h * f.w; }

// The corners lie on the circle and the edges inside it: with 48 segments an edge's middle is at
// radius * cos(3.75 degrees), about 0.2 % short. Corners run counter-clockwise from angle 0.
std::vector<V2> circle(const V2& centre, double radius, int segments) {
  std::vector<V2> out;
  out.reserve(static_cast<std::size_t>(segments));
  for (int k = 0; k < segments; ++k) {
    const double a = 2 * PI * k / segments;
    out.emplace_back(centre.x() + radius * std::cos(a), centre.y() + radius * std::sin(a));
  }
  return out;
}

// Twice the signed area of o, a, b: positive for a left turn, zero when the points are in line.
double cross2(const V2& o, const V2& a, const V2& b) {
  return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
}

// Convex hull, counter-clockwise, without collinear points (monotone chain).
std::vector<V2> hull(std::vector<V2> pts) {
  // The chain needs the points from left to right, ties from bottom to top. The list must not be
  // empty, since the upper pass starts from size() - 1.
  std::sort(pts.begin(), pts.end(),
            [](const V2& a, const V2& b) { return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y()); });
  std::vector<V2> h(2 * pts.size());
  std::size_t k = 0;
  for (const V2& p : pts) {
    while (k >= 2 && cross2(h[k - 2], h[k - 1], p) <= 1e-15) --k;
    // Points that fail to make a left turn were popped first. Duplicates go the same way, as their
    // cross product is zero.
    h[k++] = p;
  }
  // The way back, from the second-last point to the first, adds the upper side. lower keeps its
  // pops from eating into the finished lower side.
  for (std::size_t i = pts.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross2(h[k - 2], h[k - 1], pts[i]) <= 1e-15) --k;
    h[k++] = pts[i];
  }
  // The upper pass ends on the starting point again, so that repeat is dropped.
  h.resize(k - 1);
  return h;
}

// The convex hull of circles: a rounded housing's section.
std::vector<V2> rounded(std::initializer_list<std::array<double, 3>> circles, int segments) {
  std::vector<V2> pts;
  // Each entry is {u, v, radius}, and segments counts the corners of each full circle before the
  // hull discards the inner ones.
  for (const auto& c : circles) {
    const auto ring = circle({c[0], c[1]}, c[2], segments);
    pts.insert(pts.end(), ring.begin(), ring.end());
  }
  return hull(std::move(pts));
}

// A rectangle of half sizes (hu, hv) with corners rounded by r, around c.
std::vector<V2> rounded_rect(const V2& c, double hu, double hv, double r, int segments) {
  // The circle centres are moved in by r, so the outline still ends at hu and hv: half size 0.075
  // with r = 0.018 puts them at 0.057 from c. r must not exceed either half size.
  return rounded({{c.x() - hu + r, c.y() - hv + r, r},
                  {c.x() + hu - r, c.y() - hv + r, r},
                  {c.x() + hu - r, c.y() + hv - r, r},
                  {c.x() - hu + r, c.y() + hv - r, r}},
                 segments);
}

// Counter-clockwise only while u0 < u1 and v0 < v1; swapped bounds would turn the faces inside
// out.
std::vector<V2> rect(double u0, double u1, double v0, double v1) {
  return {{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}};
}

// The mean of the corners, not the area centroid. For a convex ring it lies inside, which is what
// the fans in loft need.
V2 centroid(const std::vector<V2>& ring) {
  V2 s = V2::Zero();
  for (const V2& p : ring) s += p;
  return s / static_cast<double>(ring.size());
}

// A closed solid between two counter-clockwise sections of equal size: the
// bottom at height h0, the top at h1 > h0, caps fanned from their centres.
void loft(TriangleList& out, const Frame& f, const std::vector<V2>& bottom, double h0,
          const std::vector<V2>& top, double h1) {
  // Corners are paired by index, so both rings need the same count and the same starting
  // direction. Each index adds two wall triangles and one in each cap: 48 corners give 192
  // triangles. Unlike prism, nothing is cut to CELL here.
  const std::size_t n = bottom.size();
  const V3 cb = at(f, centroid(bottom), h0), ct = at(f, centroid(top), h1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = (i + 1) % n;
    const V3 b0 = at(f, bottom[i], h0), b1 = at(f, bottom[j], h0);
    const V3 t0 = at(f, top[i], h1), t1 = at(f, top[j], h1);
    out.push_back({b0, b1, t1});
    out.push_back({b0, t1, t0});
    out.push_back({cb, b1, b0});
    out.push_back({ct, t0, t1});
  }
}

// Largest size of the triangles of a drawn-out section: small triangles
// keep the per-triangle boxes of the collision checks tight.
constexpr double CELL = 0.014;

// The ring with every edge longer than CELL cut into equal pieces.
std::vector<V2> refined(const std::vector<V2>& ring) {
  std::vector<V2> out;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const V2& a = ring[i];
    const V2& b = ring[(i + 1) % ring.size()];
    // An edge of 0.024 gives ceil(1.71) = 2 pieces of 0.012. Its end point is left to the next
    // edge, whose k = 0 adds it, so no corner appears twice. The lower bound of 1 keeps the start
    // of an edge of zero length.
    const int pieces = std::max(1, static_cast<int>(std::ceil((b - a).norm() / CELL)));
    for (int k = 0; k < pieces; ++k) out.push_back(a + (b - a) * (static_cast<double>(k) / pieces));
  }
  return out;
}

// One step of Sutherland-Hodgman: the part of a convex polygon on one side
// of the line coordinate[axis] == value (below it when keep_below). Points
// on the line get exactly that coordinate.
std::vector<V2> clipped(const std::vector<V2>& poly, int axis, double value, bool keep_below) {
  // Points on the line count as inside for both directions, so neighbouring cells both keep a
  // corner on their common border.
  auto inside = [&](const V2& p) { return keep_below ? p[axis] <= value : p[axis] >= value; };
  std::vector<V2> out;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const V2& p = poly[i];
    const V2& q = poly[(i + 1) % poly.size()];
    if (inside(p)) out.push_back(p);
    if (inside(p) != inside(q)) {
      // The two ends lie on different sides, so their coordinates differ and the divisor is not
      // zero.
      const double t = (value - p[axis]) / (q[axis] - p[axis]);
      V2 x = p + (q - p) * t;
      // Overwrites the rounding error of the interpolation, so cells on both sides of a grid line
      // meet at the same coordinate.
      x[axis] = value;
      out.push_back(x);
    }
  }
  return out;
}

double area2(const V2& a, const V2& b, const V2& c) { return cross2(a, b, c); }

// A flat cap of a convex counter-clockwise ring at height h, cut along a
// grid of CELL cells; facing +w when up, else -w.
void cap(TriangleList& out, const Frame& f, const std::vector<V2>& ring, double h, bool up) {
  V2 lo = ring[0], hi = ring[0];
  for (const V2& p : ring) {
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  // Grid lines are multiples of CELL from the section's origin, not from the ring's edge. A ring
  // from -0.075 to 0.075 gives i0 = -6 and i1 = 6, so twelve columns, the outer two partly filled.
  const int i0 = static_cast<int>(std::floor(lo.x() / CELL)), i1 = static_cast<int>(std::ceil(hi.x() / CELL));
  const int j0 = static_cast<int>(std::floor(lo.y() / CELL)), j1 = static_cast<int>(std::ceil(hi.y() / CELL));
  for (int i = i0; i < i1; ++i) {
    // The ring is cut to a column first and the column to cells after that. Clipping a convex
    // polygon leaves it convex, which the fan below depends on.
    const std::vector<V2> column = clipped(clipped(ring, 0, i * CELL, false), 0, (i + 1) * CELL, true);
    // Fewer than three points means that the column misses the ring or touches it at a point or an
    // edge, so there is nothing to fill.
    if (column.size() < 3) continue;
    for (int j = j0; j < j1; ++j) {
      std::vector<V2> piece = clipped(clipped(column, 1, j * CELL, false), 1, (j + 1) * CELL, true);
      // Points that clipping doubled up.
      std::vector<V2> cell;
      // A corner exactly on a cutting line comes out of clipped twice when the next point is
      // outside: once as a kept point and once as the crossing with t = 0.
      for (const V2& p : piece) {
        if (cell.empty() || p != cell.back()) cell.push_back(p);
      }
      while (cell.size() > 1 && cell.front() == cell.back()) cell.pop_back();
      for (std::size_t k = 1; k + 1 < cell.size(); ++k) {
        // Leaves out slivers that rounding makes of nearly collinear points. The limit is on twice
        // the area, in square metres.
        if (area2(cell[0], cell[k], cell[k + 1]) <= 1e-14) continue;
        const V3 a = at(f, cell[0], h), b = at(f, cell[k], h), c = at(f, cell[k + 1], h);
        if (up) {
          out.push_back({a, b, c});
        } else {
          // Swapping two corners turns the triangle to face -w.
          out.push_back({a, c, b});
        }
      }
    }
  }
}

// A convex section drawn out from h0 to h1: walls in bands of at most
// CELL, caps cut into cells.
void prism(TriangleList& out, const Frame& f, const std::vector<V2>& section, double h0, double h1) {
  // Walls and caps start from the same refined ring, so wall corners along the rims reappear in
  // the caps. The section must be convex and counter-clockwise, and h1 must be above h0, or the
  // faces point inward.
  const std::vector<V2> ring = refined(section);
  const int bands = std::max(1, static_cast<int>(std::ceil((h1 - h0) / CELL)));
  for (int k = 0; k < bands; ++k) {
    // The top of one band and the bottom of the next come from the same expression, so their
    // vertices are bit for bit equal. A height of 0.045 gives ceil(3.21) = 4 bands of 0.01125.
    const double a = h0 + (h1 - h0) * k / bands, b = h0 + (h1 - h0) * (k + 1) / bands;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const std::size_t j = (i + 1) % ring.size();
      const V3 b0 = at(f, ring[i], a), b1 = at(f, ring[j], a);
      const V3 t0 = at(f, ring[i], b), t1 = at(f, ring[j], b);
      out.push_back({b0, b1, t1});
      out.push_back({b0, t1, t0});
    }
  }
  cap(out, f, ring, h0, false);
  cap(out, f, ring, h1, true);
}

// h0 and h1 are measured from centre along the axis, not from the link's origin; the two agree
// where centre is zero on that axis.
void cylinder(TriangleList& out, char axis, const V3& centre, double radius, double h0, double h1,
              int segments = 48) {
  prism(out, across(axis, centre), circle({0, 0}, radius, segments), h0, h1);
}

// lo has to be below hi on all three axes. Faces are cut to CELL, so a box has more than the
// twelve triangles of box_mesh.
void box(TriangleList& out, const V3& lo, const V3& hi) {
  prism(out, across('z'), rect(lo.x(), hi.x(), lo.y(), hi.y()), lo.z(), hi.z());
}

// --- the arm ----------------------------------------------------------------

struct Colour {
  double r, g, b, a;
};
constexpr Colour SHELL{0.93, 0.93, 0.95, 1.0};
constexpr Colour DARK{0.22, 0.23, 0.26, 1.0};
constexpr Colour ACCENT{0.96, 0.55, 0.12, 1.0};

// The name is used for the link, its material and the STL file alike, which ties the URDF text to
// the mesh written for it.
struct Part {
  std::string name;
  TriangleList mesh;
  Colour colour;
};

TriangleList base_mesh() {
  TriangleList m;
  prism(m, across('z'), rounded_rect({0, 0}, 0.075, 0.075, 0.018, 40), 0.0, 0.012);
  // Ends at 0.058, while link1 starts at 0.060 in the same frame, leaving 2 mm between the turning
  // faces.
  cylinder(m, 'z', V3::Zero(), 0.058, 0.012, 0.058, 56);
  box(m, {-0.078, -0.016, 0.012}, {-0.05, 0.016, 0.036});  // cable port
  return m;
}

TriangleList link1_mesh() {
  TriangleList m;
  cylinder(m, 'z', V3::Zero(), 0.056, 0.060, 0.105, 56);
  // Shoulder plate on the -y side, carrying the shoulder joint at
  // (0.055, 0, 0.166).
  prism(m, across('y'), rounded({{0.095, 0.0, 0.05}, {0.166, 0.055, 0.042}}, 48), -0.072, -0.032);
  // Starts at y = -0.072, where the shoulder plate ends, so the cap sits flush on its outer face.
  cylinder(m, 'y', {0.055, 0, 0.166}, 0.03, -0.084, -0.072, 48);  // motor cap
  return m;
}

TriangleList link2_mesh() {
  TriangleList m;
  // The second circle sits at z = 0.2, the elbow joint's offset in arm_model. At y = -0.03 the
  // side stays 2 mm clear of the shoulder plate, whose inner face is at -0.032.
  prism(m, across('y'), rounded({{0.0, 0.0, 0.04}, {0.2, 0.0, 0.034}}, 48), -0.03, 0.03);
  cylinder(m, 'y', V3::Zero(), 0.028, 0.03, 0.036, 40);
  cylinder(m, 'y', {0, 0, 0.2}, 0.024, 0.03, 0.036, 40);
  return m;
}

TriangleList link3_mesh() {
  TriangleList m;
  // Wider than link2 (0.034 against 0.03 on each side), so the two overlap around the elbow. They
  // are the ends of one revolute joint, a pair the collision check leaves out.
  prism(m, across('y'), rounded({{0.0, 0.0, 0.036}, {0.056, 0.085, 0.032}}, 48), -0.034, 0.034);
  cylinder(m, 'x', {0, 0, 0.056}, 0.03, 0.08, 0.125, 48);
  return m;
}

// Frame at the wrist centre; the forearm runs back along -x.
TriangleList link4_mesh() {
  TriangleList m;
  // Reaches back into link3's tube: with the joint at x = 0.192 it starts at 0.107 in link3's
  // frame, while that tube runs to 0.125 with a radius of 0.03 against 0.026 here.
  cylinder(m, 'x', V3::Zero(), 0.026, -0.085, -0.04, 48);
  prism(m, across('x'), rounded_rect({0, 0}, 0.038, 0.026, 0.008, 24), -0.058, -0.036);
  const auto arm = rounded({{0.0, -0.045, 0.025}, {0.0, 0.0, 0.022}}, 40);
  // The two fork arms begin at 0.028 on either side and link5 ends at 0.026, so it turns between
  // them with 2 mm to spare.
  prism(m, across('y'), arm, 0.028, 0.038);
  prism(m, across('y'), arm, -0.038, -0.028);
  return m;
}

TriangleList link5_mesh() {
  TriangleList m;
  cylinder(m, 'y', V3::Zero(), 0.022, -0.026, 0.026, 48);
  prism(m, across('y'), rounded({{0.0, 0.0, 0.02}, {0.0, 0.03, 0.018}}, 40), -0.022, 0.022);
  return m;
}

// The flange; its z axis is the tool axis.
TriangleList link6_mesh() {
  TriangleList m;
  // The joint's rotation lays this z axis along link5's x, with the origin at x = 0.055. The
  // disc's back is then at 0.049, 1 mm in front of link5's nose at 0.03 + 0.018 = 0.048.
  cylinder(m, 'z', V3::Zero(), 0.02, -0.006, 0.0, 64);
  cylinder(m, 'z', V3::Zero(), 0.016, 0.0, 0.004, 64);
  box(m, {0.016, -0.002, -0.006}, {0.021, 0.002, -0.001});  // roll mark
  return m;
}

// --- the tools --------------------------------------------------------------

TriangleList gripper_base_mesh() {
  TriangleList m;
  // Its bands lie at multiples of 0.01125 in z and the bracket plate's at 0.006, 0.018, 0.03 and
  // 0.042. The two touch at x = 0.03 but share no vertex, so mesh_bodies keeps them apart.
  // Changing either height can merge them.
  prism(m, across('z'), rounded_rect({0, 0}, 0.03, 0.022, 0.006, 24), 0.0, 0.045);
  // The camera bracket, a body of its own: a plate on the +x side and a
  // shelf under the camera, sharing their top edge.
  box(m, {0.030, -0.012, 0.006}, {0.035, 0.012, 0.042});
  // Plate and shelf both have corners at (0.035, -0.012, 0.042) and (0.035, 0.012, 0.042).
  // mesh_bodies joins bodies through such shared vertices, so the bracket counts as one part;
  // moving the shelf off that edge would make it two.
  box(m, {0.035, -0.012, 0.036}, {0.054, 0.012, 0.042});
  return m;
}

TriangleList gear_mesh() {
  TriangleList m;
  cylinder(m, 'z', V3::Zero(), 0.007, 0.0, 0.004, 40);
  box(m, {0.005, -0.0015, 0.0}, {0.01, 0.0015, 0.004});
  return m;
}

TriangleList finger_mesh() {
  TriangleList m;
  // Drawn across x, so the circles are given as y and z: the finger runs from z = 0 at its pivot
  // to 0.05, 8 mm thick in y and 20 mm wide in x.
  prism(m, across('x'), rounded({{0.0, 0.004, 0.004}, {0.0, 0.046, 0.004}}, 32), -0.01, 0.01);
  return m;
}

TriangleList camera_mesh() {
  TriangleList m;
  // The bottom rests on the bracket's shelf: CAMERA_MOUNT puts it at z = 0.042, the shelf's top,
  // and x = 0.045 +/- 0.009 stays within the shelf's 0.035 to 0.054.
  prism(m, across('z'), rounded_rect({0, 0}, 0.009, 0.014, 0.002, 16), 0.0, 0.014);
  cylinder(m, 'z', {0, 0.006, 0}, 0.005, 0.014, 0.019, 40);
  return m;
}

TriangleList suction_mount_mesh() {
  TriangleList m;
  cylinder(m, 'z', V3::Zero(), 0.02, 0.0, 0.012, 64);
  cylinder(m, 'z', V3::Zero(), 0.009, 0.012, 0.03, 48);
  // The stem ends at z = 0.04, where suction_cup_joint attaches the cup; change both together.
  cylinder(m, 'z', V3::Zero(), 0.004, 0.03, 0.04, 32);
  return m;
}

TriangleList suction_cup_mesh() {
  TriangleList m;
  // A cone needs loft, since prism keeps one section all the way. Both circles have 48 corners
  // because loft pairs them by index.
  loft(m, across('z'), circle({0, 0}, 0.005, 48), 0.0, circle({0, 0}, 0.016, 48), 0.012);
  cylinder(m, 'z', V3::Zero(), 0.016, 0.012, 0.014, 48);
  return m;
}

// --- URDF text ----------------------------------------------------------------

std::string num(double v) {
  // Whole numbers without a point ("0", "1"), everything else in the
  // shortest form that reads back to the same double.
  std::string s = format_double(v + 0.0);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

std::string triple(const std::array<double, 3>& v) { return num(v[0]) + " " + num(v[1]) + " " + num(v[2]); }

struct JointText {
  std::string name, type, parent, child;
  std::array<double, 3> xyz{}, rpy{}, axis{0, 0, 1};
  std::optional<std::array<double, 2>> limit{};
  std::string mimic{};  // the mimicked joint; empty for none
  double multiplier = 1, offset = 0;
};

// Texts go in without XML escaping, so names and URLs must hold no quotes, ampersands or angle
// brackets.
std::string link_text(const std::string& name, const std::string& mesh_url, const Colour& c) {
  return "  <link name=\"" + name + "\">\n" +
         "    <visual>\n"
         "      <origin xyz=\"0 0 0\" rpy=\"0 0 0\"/>\n"
         "      <geometry>\n"
         "        <mesh filename=\"" +
         mesh_url + "\"/>\n" +
         "      </geometry>\n"
         "      <material name=\"" +
         name + "_colour\">\n" + "        <color rgba=\"" + num(c.r) + " " + num(c.g) + " " + num(c.b) + " " +
         num(c.a) + "\"/>\n" +
         "      </material>\n"
         "    </visual>\n"
         "  </link>\n";
}

std::string joint_text(const JointText& j) {
  std::string s = "  <joint name=\"" + j.name + "\" type=\"" + j.type + "\">\n";
  s += "    <origin xyz=\"" + triple(j.xyz) + "\" rpy=\"" + triple(j.rpy) + "\"/>\n";
  s += "    <parent link=\"" + j.parent + "\"/>\n";
  s += "    <child link=\"" + j.child + "\"/>\n";
  if (j.type != "fixed") s += "    <axis xyz=\"" + triple(j.axis) + "\"/>\n";
  // Written only when set. Limits are in radians, as URDF expects for revolute joints; effort and
  // velocity are the same for all joints.
  if (j.limit) {
    s += "    <limit lower=\"" + num((*j.limit)[0]) + "\" upper=\"" + num((*j.limit)[1]) +
         "\" effort=\"5.0\" velocity=\"3.0\"/>\n";
  }
  if (!j.mimic.empty()) {
    s += "    <mimic joint=\"" + j.mimic + "\" multiplier=\"" + num(j.multiplier) + "\" offset=\"" +
         num(j.offset) + "\"/>\n";
  }
  return s + "  </joint>\n";
}

constexpr std::string_view NOTICE =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<!-- Written by quorvel_generate_models; regenerate instead of editing. -->\n";

double radians(double deg) { return deg * PI / 180.0; }

struct Model {
  std::string urdf_path;  // under the asset folder
  std::string urdf;
  std::string mesh_dir;  // under the asset folder
  std::vector<Part> parts;
};

Model arm_model() {
  Model m{"assets/urdf/quorvel1_urdf_1113.urdf", "", "assets/meshes/visual", {}};
  // The order is the chain itself: each part is the parent of the next, and its index picks the
  // row in xyz and axis.
  m.parts = {{"base_link", base_mesh(), DARK}, {"link1", link1_mesh(), SHELL},
             {"link2", link2_mesh(), ACCENT},  {"link3", link3_mesh(), SHELL},
             {"link4", link4_mesh(), ACCENT},  {"link5", link5_mesh(), SHELL},
             {"link6", link6_mesh(), DARK}};
  // The IK library's chain, joint by joint.
  const std::array<std::array<double, 3>, 6> xyz = {
      {{0, 0, 0}, {0.055, 0, 0.166}, {0, 0, 0.2}, {0.19199959, 0, 0.056}, {0, 0, 0}, {0.055, 0, 0}}};
  const std::array<std::array<double, 3>, 6> axis = {
      {{0, 0, 1}, {0, 1, 0}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  std::string s(NOTICE);
  s += "<robot name=\"quorvel1_urdf_1113\">\n";
  for (std::size_t i = 0; i < m.parts.size(); ++i) {
    const Part& p = m.parts[i];
    // The URL and mesh_dir are written separately but have to name the same folder and file, or
    // readers of the URDF will not find the mesh.
    s += link_text(p.name, "package://quorvel1_urdf_1113/meshes/visual/" + p.name + ".STL", p.colour);
    // Seven links have six joints between them, so the last link gets none. Stopping here also
    // keeps xyz[i] and axis[i] within their six rows.
    if (i + 1 == m.parts.size()) break;
    JointText j;
    // Joints are written from base to flange, and the collision model gives the joint angles to
    // revolute joints in file order, so this order is part of the interface.
    j.name = "joint" + std::to_string(i + 1);
    j.type = "revolute";
    j.parent = p.name;
    j.child = m.parts[i + 1].name;
    j.xyz = xyz[i];
    // Roll by pi, then pitch by -pi/2, turns the flange's z axis onto link5's +x, so the tool
    // points away from the wrist. Its x axis ends up along link5's +z.
    if (i == 5) j.rpy = {PI, -PI / 2, 0};
    j.axis = axis[i];
    // The arm's ranges are in degrees and include the joint offset; subtracting it moves them to
    // the URDF's zero position before the change to radians.
    j.limit = std::array<double, 2>{radians(arm::JOINT_RANGES[i].low - arm::JOINT_OFFSETS_DEG[i]),
                                    radians(arm::JOINT_RANGES[i].high - arm::JOINT_OFFSETS_DEG[i])};
    s += joint_text(j);
  }
  s += "</robot>\n";
  m.urdf = s;
  return m;
}

// Camera mount on the gripper body, metres in the body's frame.
constexpr std::array<double, 3> CAMERA_MOUNT = {0.045, 0.0, 0.042};

// A tool's file: a link per part with its mesh in the tool's own package,
// then the joints.
std::string tool_urdf(const std::string& tool, const std::vector<Part>& parts,
                      std::initializer_list<JointText> joints) {
  std::string s(NOTICE);
  s += "<robot name=\"" + tool + "\">\n";
  for (const Part& p : parts) {
    s += link_text(p.name, "package://" + tool + "/meshes/" + p.name + ".STL", p.colour);
  }
  for (const JointText& j : joints) s += joint_text(j);
  s += "</robot>\n";
  return s;
}

Model gripper_model() {
  Model m{"assets/urdf/gripper.urdf", "", "assets/meshes/gripper", {}};
  m.parts = {{"gripper_base", gripper_base_mesh(), DARK},
             {"gripper_gear", gear_mesh(), ACCENT},
             {"finger_left", finger_mesh(), SHELL},
             {"finger_right", finger_mesh(), SHELL},
             {"camera_link", camera_mesh(), DARK}};
  JointText drive{"gripper_joint", "revolute", "gripper_base", "gripper_gear"};
  drive.xyz = {0, 0, 0.045};
  // The drive turns from 0 to 110 degrees, about 1.92 rad.
  drive.limit = std::array<double, 2>{0.0, radians(110)};
  JointText left{"finger_left_joint", "revolute", "gripper_base", "finger_left"};
  left.xyz = {0, 0.012, 0.047};
  left.axis = {1, 0, 0};
  left.mimic = "gripper_joint";
  // A mimic joint turns by multiplier * drive + offset, in radians: -0.03 at drive 0, and 0.45 *
  // 1.92 - 0.03 = 0.834 at 110 degrees.
  left.multiplier = 0.45;
  left.offset = -0.03;  // the jaws lean in a little when closed
  JointText right{"finger_right_joint", "revolute", "gripper_base", "finger_right"};
  right.xyz = {0, -0.012, 0.047};
  right.axis = {1, 0, 0};
  right.mimic = "gripper_joint";
  // Both values are the left finger's negated, so the two angles are opposite at any drive angle
  // and the fingers stay mirror images about y = 0.
  right.multiplier = -0.45;
  right.offset = 0.03;
  JointText camera{"camera_joint", "fixed", "gripper_base", "camera_link"};
  camera.xyz = CAMERA_MOUNT;
  m.urdf = tool_urdf("gripper", m.parts, {drive, left, right, camera});
  return m;
}

Model suction_model() {
  Model m{"assets/urdf/suction.urdf", "", "assets/meshes/suction", {}};
  m.parts = {{"suction_mount", suction_mount_mesh(), DARK}, {"suction_cup", suction_cup_mesh(), ACCENT}};
  JointText cup{"suction_cup_joint", "fixed", "suction_mount", "suction_cup"};
  cup.xyz = {0, 0, 0.04};
  m.urdf = tool_urdf("suction", m.parts, {cup});
  return m;
}

}  // namespace

std::map<std::string, std::string> model_files() {
  std::map<std::string, std::string> files;
  for (const Model& m : {arm_model(), gripper_model(), suction_model()}) {
    files[m.urdf_path] = m.urdf;
    for (const Part& p : m.parts) {
      // The two fingers get a file each although their triangles are equal. The header text takes
      // 26 of the 80 bytes before the name, so a part name longer than 54 characters would make
      // binary_stl_bytes throw.
      files[m.mesh_dir + "/" + p.name + ".STL"] =
          binary_stl_bytes(p.mesh, "quorvel1 model generator: " + p.name);
    }
  }
  return files;
}

void write_model_files(const fs::path& web_dir) {
  // All contents are built before the first file is opened, so an error while generating leaves
  // the disk untouched. An error while writing does not undo the files already replaced.
  for (const auto& [rel, bytes] : model_files()) {
    const fs::path file = web_dir / rel;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Pushes buffered bytes out so that a full disk shows up in the check below and not unseen in
    // the destructor.
    if (out) out.flush();
    if (!out) {
      throw fs::filesystem_error("cannot write model file", file, std::make_error_code(std::errc::io_error));
    }
  }
}

}  // namespace quorvel::robot_model::generator
