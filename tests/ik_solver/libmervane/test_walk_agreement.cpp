// The paired wrist walk against the reference walk, which takes every
// candidate on its own and every cosine and sine from the math library: over
// a wide table of poses (ordinary, near every singularity of the chain, at
// the wraps, off true rotations, unreachable, not finite) both must record
// the same solutions in the same order, with the same bookkeeping, and fail
// on the same poses. The closed-form path of ikfast_compute_ik against the
// walk: the same rows in the same order wherever it answers, and a hand-off
// beyond each of its margins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ik_solver/libmervane/closed_form.h"
#include "ik_solver/libmervane/entry_points.h"
#include "ik_solver/libmervane/ik_solver.h"
#include "ik_test_util.h"

namespace quorvel::mervane::test {
namespace {

constexpr double TOL_RAD = 1e-12;
const double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

struct Target {
  std::string kind;
  Pose pose;
};

std::array<double, 6> RandomJoints(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> turn(-M_PI, M_PI);
  std::array<double, 6> q;
  for (double& v : q) v = turn(rng);
  return q;
}

// The target whose wrist centre lies at w (base frame, metres) with the
// flange rotation r.
Pose WithWristCentre(const std::array<double, 3>& w, const std::array<double, 9>& r) {
  return {{w[0] + 0.055 * r[2], w[1] + 0.055 * r[5], w[2] + 0.055 * r[8]}, r};
}

std::vector<Target> Targets() {
  std::mt19937_64 rng(7331);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::vector<Target> v;
  auto add = [&](const std::string& kind, const std::array<double, 6>& q) { v.push_back({kind, Fk(q)}); };

  for (int n = 0; n < 20000; ++n) add("ordinary", RandomJoints(rng));

  // The wrist near straight and near flipped, on both sides of the dispatch
  // and merge thresholds of s4.
  const double s4_edges[] = {0,    1e-12,        1e-9,        4e-7,   5e-7, 7e-7, 9.999999e-7,
                             1e-6, 1e-6 + 1e-15, 1.000001e-6, 1.5e-6, 5e-6, 1e-5, 1e-3};
  for (double e : s4_edges)
    for (double base : {0.0, M_PI, -M_PI})
      for (double sign : {1.0, -1.0})
        for (int n = 0; n < 40; ++n) {
          auto q = RandomJoints(rng);
          q[4] = base + sign * e;
          add("wrist near singular", q);
        }

  // The elbow at full stretch and folded (l = -1 and l = 1), and a hair
  // either side.
  for (double j2 : {0.283794683209457 - M_PI / 2, 0.283794683209457 + M_PI / 2})
    for (double e : {0.0, 1e-14, -1e-14, 1e-12, -1e-12, 1e-10, -1e-10, 1e-8, -1e-8, 1e-6, -1e-6})
      for (int n = 0; n < 40; ++n) {
        auto q = RandomJoints(rng);
        q[2] = j2 + e;
        add("elbow stretched or folded", q);
      }

  // Wrist joints and j0 at the wraps: +-pi, 0 and pi/2, and a few units in
  // the last place off them.
  for (int k : {0, 3, 5})
    for (double base : {M_PI, -M_PI, 0.0, M_PI / 2, -M_PI / 2, 3.14159265358979})
      for (int ulps : {-3, -1, 0, 1, 3})
        for (int n = 0; n < 20; ++n) {
          auto q = RandomJoints(rng);
          q[k] = base + ulps * 4.440892098500626e-16;
          add("joint at a wrap", q);
        }

  // Wrist centre near the base axis (j0 undefined below 1e-6) and near the
  // shoulder point (no j1 for the facing arm).
  for (double off : {0.0, 1e-9, 4e-7, 5e-7, 1e-6, 2e-6, 1e-4})
    for (int n = 0; n < 40; ++n) {
      const Pose rot = Fk(RandomJoints(rng));
      const double a = std::atan2(unit(rng), unit(rng));
      v.push_back({"wrist centre near the base axis",
                   WithWristCentre({off * std::cos(a), off * std::sin(a), 0.3 * unit(rng)}, rot.r)});
      const double c = std::cos(a), s = std::sin(a);
      v.push_back(
          {"wrist centre near the shoulder",
           WithWristCentre(
               {0.055 * c + off * unit(rng), 0.055 * s + off * unit(rng), 0.166 + off * unit(rng)}, rot.r)});
    }

  // Rotations off orthonormal: the check equations of the wrist then meet
  // residuals of the size of the error, up to and past their tolerance.
  for (double e : {1e-9, 1e-7, 3e-6, 1e-5, 3e-5, 1e-3})
    for (int n = 0; n < 400; ++n) {
      Pose p = Fk(RandomJoints(rng));
      for (double& r : p.r) r += e * unit(rng);
      v.push_back({"rotation off orthonormal", p});
    }

  // Matrices that are no rotation at all, with entries of every size.
  for (int n = 0; n < 2000; ++n) {
    Pose p = Fk(RandomJoints(rng));
    const double scale = std::pow(10.0, std::uniform_int_distribution<int>(-8, 3)(rng));
    for (double& r : p.r) r = scale * unit(rng);
    v.push_back({"not a rotation", p});
  }
  {
    const Pose base = Fk({0.3, 0.2, -0.4, 0.5, 0.6, 0.7});
    for (int k = 0; k < 12; ++k)
      for (double bad : {QUIET_NAN, INF, -INF, 1e300}) {
        Pose p = base;
        (k < 3 ? p.p[k] : p.r[k - 3]) = bad;
        v.push_back({"an entry not finite or huge", p});
      }
  }
  for (int n = 0; n < 200; ++n) {
    Pose p = Fk(RandomJoints(rng));
    for (double& x : p.p) x *= 4;
    v.push_back({"out of reach", p});
  }
  return v;
}

struct Walked {
  std::optional<std::string> failure;
  IkSolutionList<IkReal> list;
};

Walked Walk(IKSolver::Walk walk, const Pose& pose) {
  Walked out;
  try {
    IKSolver(walk).ComputeIk(pose.p.data(), pose.r.data(), nullptr, out.list);
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  return out;
}

Walked WalkWrist(IKSolver::Walk walk, const std::array<double, 9>& residual) {
  Walked out;
  try {
    IKSolver(walk).SolveWristResidual(residual.data(), out.list);
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  return out;
}

// Compares the records of both walks; returns the largest difference of a
// joint value (NaN when they differ in anything else).
double Compare(const Walked& got, const Walked& want, const std::string& at) {
  EXPECT_EQ(got.failure, want.failure) << at;
  if (got.failure || want.failure) return 0;
  EXPECT_EQ(got.list.GetNumSolutions(), want.list.GetNumSolutions()) << at;
  if (got.list.GetNumSolutions() != want.list.GetNumSolutions()) return QUIET_NAN;
  double worst = 0;
  for (std::size_t i = 0; i < want.list.GetNumSolutions(); ++i) {
    const auto& g = got.list.GetSolution(i);
    const auto& w = want.list.GetSolution(i);
    const std::string rec = at + ", record " + std::to_string(i);
    EXPECT_EQ(std::vector<int>(g.GetFree().begin(), g.GetFree().end()),
              std::vector<int>(w.GetFree().begin(), w.GetFree().end()))
        << rec;
    for (std::size_t k = 0; k < NUM_JOINTS; ++k) {
      const auto &gj = g.GetJoint(k), &wj = w.GetJoint(k);
      const std::string joint = rec + ", joint " + std::to_string(k);
      if (std::isnan(wj.foffset)) {
        EXPECT_TRUE(std::isnan(gj.foffset)) << joint;
      } else {
        const double d = std::fabs(gj.foffset - wj.foffset);
        EXPECT_LE(d, TOL_RAD) << joint << ": " << gj.foffset << " against " << wj.foffset;
        worst = std::fmax(worst, d);
      }
      EXPECT_EQ(gj.fmul, wj.fmul) << joint;
      EXPECT_EQ(gj.freeind, wj.freeind) << joint;
      EXPECT_EQ(gj.jointtype, wj.jointtype) << joint;
      EXPECT_EQ(gj.maxsolutions, wj.maxsolutions) << joint;
      for (int b = 0; b < 5; ++b) EXPECT_EQ(gj.indices[b], wj.indices[b]) << joint << ", index " << b;
    }
  }
  return worst;
}

TEST(WalkAgreement, PairedWalkRecordsWhatTheReferenceRecords) {
  double worst = 0;
  std::size_t records = 0, failures = 0;
  const std::vector<Target> targets = Targets();
  for (std::size_t n = 0; n < targets.size(); ++n) {
    const Target& t = targets[n];
    const Walked want = Walk(IKSolver::Walk::REFERENCE, t.pose);
    const Walked got = Walk(IKSolver::Walk::PAIRED, t.pose);
    worst = std::fmax(worst, Compare(got, want, t.kind + " #" + std::to_string(n)));
    records += want.list.GetNumSolutions();
    failures += want.failure.has_value();
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(records, 100000u);
  EXPECT_GT(failures, 0u);
  std::printf("%zu targets, %zu records, %zu failures; largest joint difference %.3g rad\n", targets.size(),
              records, failures, worst);
}

// The wrist stage alone on residuals no arm pose need produce: exact wrist
// solutions with s4 across the thresholds, with the third row or column
// zeroed or flushed to a signed zero, and perturbed to put the check
// equations at their tolerance.
TEST(WalkAgreement, WristStageOnGivenResiduals) {
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<double> turn(-M_PI, M_PI), unit(-1, 1);
  const double j4s[] = {0,        1e-9,         4e-7,        5e-7,        7e-7, 9.999999e-7,
                        1e-6,     1e-6 + 1e-15, 1.000001e-6, 1.5e-6,      1e-5, 0.3,
                        M_PI / 2, 2.5,          M_PI - 1e-6, M_PI - 1e-9, M_PI};
  using Residual = std::array<double, 9>;
  const std::function<void(Residual&)> variants[] = {
      [](Residual&) {},
      [](Residual& r) { r[2] = r[5] = 0.0; },  // third column zeroed
      [](Residual& r) { r[6] = r[7] = 0.0; },  // third row zeroed
      [&](Residual& r) { r[2] = std::copysign(0.0, unit(rng)); },
      [&](Residual& r) { r[7] = std::copysign(0.0, unit(rng)); },
      [&](Residual& r) {  // check equations at their tolerance
        for (double& x : r) x += 1e-5 * unit(rng);
      },
      [&](Residual& r) {
        for (double& x : r) x += 3e-6 * unit(rng);
      },
      [&](Residual& r) { r[8] = std::copysign(1.0, r[8]) + 1e-8 * unit(rng); },
  };
  double worst = 0;
  int walked = 0;
  for (double j4 : j4s)
    for (double sign : {1.0, -1.0})
      for (std::size_t variant = 0; variant < std::size(variants); ++variant)
        for (int n = 0; n < 60; ++n) {
          double j3 = turn(rng), j5 = turn(rng);
          if (n % 6 == 0) j3 = (n % 12 == 0 ? M_PI : 0.0);
          if (n % 6 == 1) j5 = (n % 12 == 1 ? -M_PI : M_PI / 2);
          Residual r = WristResidual(j3, sign * j4, j5);
          variants[variant](r);
          const std::string at = "j4 " + std::to_string(sign * j4) + ", variant " + std::to_string(variant) +
                                 ", #" + std::to_string(n);
          worst = std::fmax(worst, Compare(WalkWrist(IKSolver::Walk::PAIRED, r),
                                           WalkWrist(IKSolver::Walk::REFERENCE, r), at));
          ++walked;
          if (::testing::Test::HasFailure()) return;
        }
  std::printf("%d residuals; largest joint difference %.3g rad\n", walked, worst);
}

// The entry point reports the reference walk's records as rows, and
// nothing when the reference fails.
TEST(WalkAgreement, EntryPointRowsAreTheReferenceRows) {
  std::mt19937_64 rng(99);
  for (int n = 0; n < 2000; ++n) {
    const Pose pose = Fk(RandomJoints(rng));
    const Walked want = Walk(IKSolver::Walk::REFERENCE, pose);
    ASSERT_FALSE(want.failure);
    double want_rows[48], got_rows[48];
    int want_count = -1, got_count = -1;
    CopyRows(want.list, want_rows, &want_count);
    ASSERT_EQ(ikfast_compute_ik(pose.p.data(), pose.r.data(), got_rows, &got_count), want_count > 0 ? 1 : 0);
    ASSERT_EQ(got_count, want_count) << n;
    for (int k = 0; k < 6 * want_count; ++k) EXPECT_NEAR(got_rows[k], want_rows[k], TOL_RAD) << n;
  }
}

// Rows of one pose by the walk alone, by the closed-form path and by the
// entry point.
struct Answers {
  int walk_ok = -1, walk_count = -1;
  double walk[48];
  int fast = HAND_OFF;
  double rows[48];
  int entry_ok = -1, entry_count = -1;
  double entry[48];
};

constexpr double UNTOUCHED = 12345.0;
constexpr double ROW_TOL = 1e-10;

Answers Solve(const Pose& pose) {
  Answers a;
  std::fill(std::begin(a.walk), std::end(a.walk), UNTOUCHED);
  std::fill(std::begin(a.rows), std::end(a.rows), UNTOUCHED);
  std::fill(std::begin(a.entry), std::end(a.entry), UNTOUCHED);
  a.walk_ok = ComputeIkByWalk(pose.p.data(), pose.r.data(), a.walk, &a.walk_count);
  a.fast = SolveClosedForm(pose.p.data(), pose.r.data(), a.rows);
  a.entry_ok = ikfast_compute_ik(pose.p.data(), pose.r.data(), a.entry, &a.entry_count);
  return a;
}

// The entry point answers as the walk does; where the closed-form path
// answers, it gives the walk's rows (within ROW_TOL, in the same order) and
// writes nothing else, and where it hands off it writes nothing at all.
// Returns the largest row difference.
double ExpectAgreement(const Answers& a, const std::string& at) {
  EXPECT_EQ(a.entry_ok, a.walk_ok) << at;
  EXPECT_EQ(a.entry_count, a.walk_count) << at;
  double worst = 0;
  for (int k = 0; k < 48; ++k) {
    if (k < 6 * a.walk_count) {
      EXPECT_NEAR(a.entry[k], a.walk[k], ROW_TOL) << at << ", element " << k;
      worst = std::fmax(worst, std::fabs(a.entry[k] - a.walk[k]));
    } else {
      EXPECT_EQ(a.entry[k], UNTOUCHED) << at << ", element " << k;
    }
  }
  if (a.fast == HAND_OFF) {
    for (double x : a.rows) EXPECT_EQ(x, UNTOUCHED) << at;
    return worst;
  }
  EXPECT_EQ(a.fast, a.walk_count) << at;
  for (int k = 0; k < 48; ++k) {
    if (k < 6 * a.fast && a.fast == a.walk_count) {
      EXPECT_NEAR(a.rows[k], a.walk[k], ROW_TOL) << at << ", element " << k;
      worst = std::fmax(worst, std::fabs(a.rows[k] - a.walk[k]));
    } else if (k >= 6 * a.fast) {
      EXPECT_EQ(a.rows[k], UNTOUCHED) << at << ", element " << k;
    }
  }
  return worst;
}

// Over the wide table of the walks' agreement and 30000 poses more within
// the arm's joint ranges, where the arm works: same rows in the same order
// wherever the closed-form path answers, and it answers for nearly every
// ordinary pose.
TEST(ClosedFormPath, GivesTheWalksRowsOnEveryPoseItAnswers) {
  std::vector<Target> targets = Targets();
  std::mt19937_64 rng(515);
  constexpr double DEG = M_PI / 180;
  const double low[6] = {-180 * DEG, -90 * DEG, -83 * DEG, -30 * DEG, -110 * DEG, -30 * DEG};
  const double high[6] = {160 * DEG, 90 * DEG, 80 * DEG, 305 * DEG, 110 * DEG, 305 * DEG};
  for (int n = 0; n < 30000; ++n) {
    std::array<double, 6> q;
    for (int k = 0; k < 6; ++k) q[k] = std::uniform_real_distribution<double>(low[k], high[k])(rng);
    targets.push_back({"within the joint ranges", Fk(q)});
  }
  double worst = 0;
  std::size_t ordinary = 0, answered_ordinary = 0, answered = 0;
  for (std::size_t n = 0; n < targets.size(); ++n) {
    const Target& t = targets[n];
    const Answers a = Solve(t.pose);
    worst = std::fmax(worst, ExpectAgreement(a, t.kind + " #" + std::to_string(n)));
    const bool is_ordinary = t.kind == "ordinary" || t.kind == "within the joint ranges";
    ordinary += is_ordinary;
    answered += a.fast != HAND_OFF;
    answered_ordinary += is_ordinary && a.fast != HAND_OFF;
    if (::testing::Test::HasFailure()) break;
  }
  // The path is not vacuous: it answers for the bulk of the ordinary poses.
  EXPECT_GT(answered_ordinary, ordinary * 9 / 10);
  std::printf(
      "%zu targets, %zu answered by the closed-form path (%zu of %zu ordinary); largest row difference "
      "%.3g rad\n",
      targets.size(), answered, answered_ordinary, ordinary, worst);
}

// Poses just inside and just outside each hand-off margin. Outside, the
// closed-form path hands off; inside, it answers for most of them (other
// margins may still send one away); on both sides the entry point gives the
// walk's rows. The folded elbow puts the wrist centre within 1e-4 m of the
// shoulder's axis, where j1's first alternative is too near its limits for
// the path on either side of the elbow's margin.
TEST(ClosedFormPath, HandsOffBeyondEachMargin) {
  std::mt19937_64 rng(8080);
  std::uniform_real_distribution<double> unit(-1, 1);
  // A pose of the named kind, `side` times its margin away from the edge
  // (inside for side > 1).
  struct Case {
    const char* name;
    std::function<Pose(double side)> make;
    bool answered_inside = true;
  };
  const std::vector<Case> cases = {
      {"wrist centre near the base axis",
       [&](double side) {
         const Pose rot = Fk(RandomJoints(rng));
         const double a = std::atan2(unit(rng), unit(rng));
         const double d = side * AXIS_MARGIN / (std::fabs(std::cos(a)) + std::fabs(std::sin(a)));
         return WithWristCentre({d * std::cos(a), d * std::sin(a), 0.3 * unit(rng)}, rot.r);
       }},
      {"elbow near full stretch",
       [&](double side) {
         auto q = RandomJoints(rng);
         q[2] = 0.283794683209457 + std::asin(-(1 - side * ELBOW_MARGIN));
         return Fk(q);
       }},
      {"elbow near folded",
       [&](double side) {
         auto q = RandomJoints(rng);
         q[2] = 0.283794683209457 + std::asin(1 - side * ELBOW_MARGIN);
         return Fk(q);
       },
       false},
      // j3 near +-pi/2 puts the whole of sin j4 across the arm's plane, so
      // that |n02| = |sin j3 sin j4| stays beside |sin j4| at its margin.
      {"wrist near straight",
       [&](double side) {
         auto q = RandomJoints(rng);
         q[3] = std::copysign(M_PI / 2, unit(rng)) + 0.01 * unit(rng);
         q[4] = std::copysign(side * WRIST_MARGIN, unit(rng));
         return Fk(q);
       }},
      {"wrist near flipped",
       [&](double side) {
         auto q = RandomJoints(rng);
         q[3] = std::copysign(M_PI / 2, unit(rng)) + 0.01 * unit(rng);
         q[4] = std::copysign(M_PI - side * WRIST_MARGIN, unit(rng));
         return Fk(q);
       }},
      {"tool axis near the arm's plane",
       [&](double side) {
         auto q = RandomJoints(rng);
         q[4] = std::copysign(0.5 + 2 * std::fabs(unit(rng)), unit(rng));
         // |n02| = |sin j3 sin j4| = side * WRIST_MARGIN
         const double s3 = side * WRIST_MARGIN / std::fabs(std::sin(q[4]));
         q[3] = unit(rng) > 0 ? std::asin(s3) : -M_PI + std::asin(s3);
         return Fk(q);
       }},
      {"rotation column off unit length",
       [&](double side) {
         Pose p = Fk(RandomJoints(rng));
         const int col = static_cast<int>(rng() % 3);
         // |column|^2 - 1 = (2 - side) * ORTHO_MARGIN to first order: the
         // margin bounds this one from above
         for (int row = 0; row < 3; ++row) p.r[3 * row + col] *= 1 + (2 - side) * ORTHO_MARGIN / 2;
         return p;
       }},
  };
  for (const Case& c : cases)
    for (double side : {1.05, 0.95}) {
      const bool inside = side > 1;
      int answered = 0;
      constexpr int N = 200;
      for (int n = 0; n < N; ++n) {
        const Answers a = Solve(c.make(side));
        const std::string at =
            std::string(c.name) + (inside ? ", inside #" : ", outside #") + std::to_string(n);
        ExpectAgreement(a, at);
        if (!inside) {
          EXPECT_EQ(a.fast, HAND_OFF) << at;
        }
        answered += a.fast != HAND_OFF;
        if (::testing::Test::HasFailure()) return;
      }
      if (inside && c.answered_inside) {
        EXPECT_GT(answered, N / 2) << c.name;
      }
    }
}

// Targets that are no rotation of the arm's kind, or not finite, never
// reach the closed-form arithmetic.
TEST(ClosedFormPath, HandsOffTargetsItCannotVouchFor) {
  const Pose base = Fk({0.3, 0.2, -0.4, 0.5, 0.6, 0.7});
  ASSERT_NE(Solve(base).fast, HAND_OFF);
  std::vector<std::pair<std::string, Pose>> poses;
  Pose mirrored = base;  // a reflection: orthonormal, left-handed
  for (int row = 0; row < 3; ++row) mirrored.r[3 * row + 1] = -mirrored.r[3 * row + 1];
  poses.push_back({"left-handed frame", mirrored});
  Pose sheared = base;  // columns of unit length, no longer at right angles
  sheared.r[0] += 1e-9;
  poses.push_back({"sheared frame", sheared});
  for (int k = 0; k < 12; ++k)
    for (double bad : {QUIET_NAN, INF, -INF, 1e300}) {
      Pose p = base;
      (k < 3 ? p.p[k] : p.r[k - 3]) = bad;
      poses.push_back({"entry " + std::to_string(k) + " = " + std::to_string(bad), p});
    }
  for (const auto& [name, pose] : poses) {
    const Answers a = Solve(pose);
    EXPECT_EQ(a.fast, HAND_OFF) << name;
    ExpectAgreement(a, name);
  }
}

}  // namespace
}  // namespace quorvel::mervane::test
