// The closed-form path: the walk's arm branches and paired wrist flips
// without its bookkeeping, for the poses it can vouch for (closed_form.h).
#include <cmath>
#include <cstring>

#include "ik_solver/libmervane/closed_form.h"
#include "ik_solver/libmervane/entry_points.h"
#include "ik_solver/libmervane/lanes.h"
#include "ik_solver/libmervane/numeric.h"
#include "ik_solver/libmervane/solution_list.h"
#include "ik_solver/libmervane/walk_terms.h"

namespace quorvel::mervane {

namespace {

// The cosines and sines of the constants of the two elbow postures (j2 =
// -b - 2.85779797038034 and b + 0.283794683209457), as doubles.
constexpr IkReal ELBOW0_COS = -0.9599998392795267, ELBOW0_SIN = 0.28000055104103444;
constexpr IkReal ELBOW1_COS = 0.9599998392795257, ELBOW1_SIN = 0.2800005510410379;

// The path's values lie a few units in the last place from the walk's (or
// more, see CHEAP_LIMIT). A decision that the walk takes on its own values,
// a range test or a wrap, comes out the same for both when the path's value
// is at least NEAR from the edge; nearer, the pose is handed off.
constexpr IkReal NEAR = 1e-9;

// A value that a wrap by the walk may or may not turn.
bool NearWrap(IkReal v) { return IKabs(IKabs(v) - PI) < NEAR; }

bool AllOf(LaneMask m) { return m[0] != 0 && m[1] != 0; }

// How far the cheap trigonometry may take a branch's joints from the walk's.
// The arm joints' cosines and sines, and j0's and j1's arctangents on lanes, are off
// the library's by a few units in the last place; that reaches j1 amplified
// by the cancellation in j1's first alternative (about 0.05 / (|Y| + |X|)),
// j2 through the arc sine (1 / cos b), and the wrist joints through the
// residual rotation by a further 1 / |sin j4|. Over a wide sample of poses
// the joints stayed within 2e-15 times this estimate of the walk's, so
// within 2e-13 below the limit. A branch whose estimate exceeds CHEAP_LIMIT is
// solved again with the library's cosines, sines and arctangent, which give
// the walk's values to the bit.
constexpr IkReal CHEAP_LIMIT = 100;

// The outcome of one j0 branch: its rows, at most four, or a reason to stop.
constexpr int AGAIN_EXACT = -2;

// Everything of the target that the branches read.
struct Target {
  Matrix3 r;
  IkReal px, py, pz, pp;
};

// The rows of the j0 candidate of value v0 (cosine and sine cs0 as the walk
// has them when `exact`), written to `rows`; or HAND_OFF, or AGAIN_EXACT when
// the cheap trigonometry may not be close enough.
int SolveBranch(const Target& g, IkReal v0, SinCos cs0, bool exact, IkReal (*rows)[NUM_JOINTS]) {
  const IkReal c0 = cs0.c, s0 = cs0.s;
  const IkReal u = c0 * g.px + s0 * g.py;
  const IkReal l = 1.3750027060051 * u - 12.5000246000464 * g.pp + 0.962187425586796;
  if (IKabs(l) > 1.0000001 + NEAR) return 0;  // out of reach this way
  if (!(IKabs(l) < 1 - ELBOW_MARGIN)) return HAND_OFF;

  // j2: the two elbow postures, b and its supplement about the forearm's
  // rise, clear of each other; their cosines and sines from l and cos b.
  const IkReal b = IKasin(l);
  const IkReal cb = std::sqrt((1 - l) * (1 + l));
  const IkReal v2[2] = {-b - 2.85779797038034, b + 0.283794683209457};
  if (NearWrap(v2[0])) return HAND_OFF;  // v2[1] lies within +-1.86
  Lanes c2 = {cb * ELBOW0_COS - l * ELBOW0_SIN, cb * ELBOW1_COS - l * ELBOW1_SIN};
  Lanes s2 = {-(l * ELBOW0_COS + cb * ELBOW0_SIN), l * ELBOW1_COS + cb * ELBOW1_SIN};
  if (exact) {
    const SinCos at_v2[2] = {IKsincos(v2[0]), IKsincos(v2[1])};
    c2 = Lanes{at_v2[0].c, at_v2[1].c};
    s2 = Lanes{at_v2[0].s, at_v2[1].s};
  }

  // j1 of both postures through the first alternative, taken with room to
  // spare, and its checks well within their tolerance.
  const FirstJ1<Lanes> first(u, g.pz, c2, s2);
  const Lanes yx = IKabs(first.Y) + IKabs(first.X);
  if (!AllOf(NoneBelow(J1_MARGIN, {first.D, yx}))) return HAND_OFF;
  // Atan2 on lanes is within two units in the last place of the library's.
  const Lanes t_cheap = Atan2(first.Y, first.X);
  Lanes inverse = first.X * first.X + first.Y * first.Y;
  inverse = 1.0 / Lanes{std::sqrt(inverse[0]), std::sqrt(inverse[1])};
  IkReal j1[2];
  SinCos cs1[2];
  for (int i = 0; i < 2; ++i) {
    const IkReal y = first.Y[i], x = first.X[i];
    const IkReal t = exact ? IKatan2Simple(y, x) : t_cheap[i];
    const IkReal v = t + (HALF_PI * (first.Q[i] > 0 ? 1.0 : -1.0) - HALF_PI);
    if (NearWrap(v)) return HAND_OFF;
    j1[i] = WrapAngle(v);
    cs1[i] = exact ? IKsincos(v) : TurnedSinCos(v, t, {x * inverse[i], y * inverse[i]});
  }
  if (!AllOf(J1ChecksPass(u, g.pz, g.pp, c2, s2, Lanes{cs1[0].s, cs1[1].s}, Lanes{cs1[0].c, cs1[1].c},
                          J1_CHECK_MARGIN)))
    return HAND_OFF;

  // The wrist of each posture: both flips, acos(n22) first; the two
  // postures' j4 arctangents side by side.
  Matrix3 residual[2];
  IkReal b4[2];
  for (int i = 0; i < 2; ++i) {
    residual[i] = ResidualRotation(g.r, c0, s0, cs1[i].c, cs1[i].s, c2[i], s2[i]);
    if (!FlipsTaken(residual[i], b4[i]) || !(b4[i] >= WRIST_MARGIN)) return HAND_OFF;
    // (1 / cb + 0.05 / yx) / b4 above CHEAP_LIMIT, without the divisions
    if (!exact && !(yx[i] + 0.05 * cb <= CHEAP_LIMIT * b4[i] * cb * yx[i])) return AGAIN_EXACT;
  }
  const Lanes a4 = Atan2(Lanes{b4[0], b4[1]}, Lanes{residual[0].m22, residual[1].m22});
  int n = 0;
  for (int i = 0; i < 2; ++i) {
    const FlipArguments args = FlipAtan2Arguments(residual[i]);
    WristFlips f;
    FinishFlips(residual[i], Atan2(args.y, args.x), a4[i], b4[i], f);
    for (int flip = 0; flip < 2; ++flip)
      if (NearWrap(f.v3[flip]) || NearWrap(f.v5[flip])) return HAND_OFF;
    for (int flip = 0; flip < 2; ++flip) {
      IkReal* row = rows[n++];
      row[0] = WrapAngle(v0);
      row[1] = j1[i];
      row[2] = WrapAngle(v2[i]);
      row[3] = f.j3[flip];
      row[4] = flip == 0 ? f.a : -f.a;
      row[5] = f.j5[flip];
    }
  }
  return n;
}

// Finite entries of moderate size, columns of unit length and at right
// angles to within ORTHO_MARGIN, and a right-handed frame.
bool NearRotation(const IkReal* g) {
  for (int k = 0; k < 9; ++k)
    if (!(IKabs(g[k]) <= ENTRY_LIMIT)) return false;
  const auto dot = [g](int a, int b) { return g[a] * g[b] + g[3 + a] * g[3 + b] + g[6 + a] * g[6 + b]; };
  const IkReal off[6] = {dot(0, 0) - 1, dot(1, 1) - 1, dot(2, 2) - 1, dot(0, 1), dot(0, 2), dot(1, 2)};
  for (IkReal e : off)
    if (!(IKabs(e) <= ORTHO_MARGIN)) return false;
  // (column 0 x column 1) . column 2
  const IkReal det = (g[3] * g[7] - g[6] * g[4]) * g[2] + (g[6] * g[1] - g[0] * g[7]) * g[5] +
                     (g[0] * g[4] - g[3] * g[1]) * g[8];
  return det > 0;
}

}  // namespace

int SolveClosedForm(const IkReal* eetrans, const IkReal* eerot, IkReal* out) {
  for (int k = 0; k < 3; ++k)
    if (!(IKabs(eetrans[k]) <= ENTRY_LIMIT)) return HAND_OFF;
  if (!NearRotation(eerot)) return HAND_OFF;

  // The adjusted target, as the position stage forms it.
  Target g;
  g.r = {eerot[1], -eerot[0], eerot[2], eerot[4], -eerot[3], eerot[5], eerot[7], -eerot[6], eerot[8]};
  g.px = eetrans[0] - 0.055 * eerot[2];
  g.py = eetrans[1] - 0.055 * eerot[5];
  g.pz = eetrans[2] - 0.166 - 0.055 * eerot[8];
  g.pp = g.px * g.px + g.py * g.py + g.pz * g.pz;
  // Beyond the margin one of px, py is clear of the arctangent's threshold.
  if (!(IKabs(g.px) + IKabs(g.py) >= AXIS_MARGIN)) return HAND_OFF;

  // j0: facing the wrist centre, then reaching over backwards. Here j0 comes
  // from Atan2 on lanes, and its cosine and sine from the wrist centre's
  // direction; a branch solved exactly takes the walk's arctangent and the
  // library's cosines and sines.
  const IkReal radial = 1 / std::sqrt(g.px * g.px + g.py * g.py);
  const SinCos facing = {g.px * radial, g.py * radial};
  // |sin j4| of every branch is at least |n02|, which j1 and j2 leave alone
  // (the tool axis's distance from the arm's plane): a pose whose wrist may
  // be near straight or flipped in some branch goes to the walk before any
  // work is spent on it.
  if (!(IKabs(g.r.m02 * facing.s - g.r.m12 * facing.c) >= WRIST_MARGIN)) return HAND_OFF;
  const IkReal a0 = Atan2(Splat(-g.py), Splat(g.px))[0];
  const IkReal v0[2] = {-a0, PI - a0};
  if (NearWrap(v0[0]) || NearWrap(v0[1])) return HAND_OFF;

  IkReal rows[MAX_ROWS][NUM_JOINTS];
  int n = 0;
  for (int i0 = 0; i0 < 2; ++i0) {
    int got = SolveBranch(g, v0[i0], i0 == 0 ? facing : TurnedSinCos(v0[1], v0[0], facing), false, rows + n);
    if (got == AGAIN_EXACT) {
      const IkReal a = IKatan2Simple(-g.py, g.px);
      const SinCos at_a = IKsincos(a);
      got = i0 == 0 ? SolveBranch(g, -a, {at_a.c, -at_a.s}, true, rows + n)
                    : SolveBranch(g, PI - a, IKsincos(PI - a), true, rows + n);
    }
    if (got == HAND_OFF) return HAND_OFF;
    n += got;
  }
  for (int i = 0; i < n; ++i) std::memcpy(out + NUM_JOINTS * i, rows[i], sizeof rows[i]);
  return n;
}

}  // namespace quorvel::mervane
