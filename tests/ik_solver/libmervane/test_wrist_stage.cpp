/*
 * Feeds hand-built 3x3 residuals, stored row by row in nine doubles, to
 * IKSolver::SolveWristResidual and checks the wrist records it appends to a list. A table supplies
 * most residuals together with the expected joint offsets and root bookkeeping, and one
 * parameterised test walks it; three more tests look at the j4 index pair, the throwing boundary
 * and the quartic branch. Each solve gets an empty list, because the record count is part of what
 * is checked. All tests run once per walk, so both walks must give the same records in the same
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ik_solver/libmervane/ik_solver.h"
#include "ik_test_util.h"

namespace quorvel::mervane {
namespace {

using Residual = std::array<double, 9>;

// Expected wrist joints of one record. With tol 0 the values must match
// exactly, including the sign of a zero.
struct Rec {
  // Radians. A j4 of 0 in a regular record means "not fixed": the test then compares the size of
  // j4 with the arc cosine of n22.
  double j3, j4, j5;
  // Expected root count of j3 and the index of the root used. They are read for regular records
  // only; a record with j5 free is checked against fixed 0 and 255.
  unsigned char count3 = 1, pair3 = 0;
  // With m3 = -1 and j3 = 0.7 the record stands for j3 = 0.7 - j5, with +1 for j3 = 0.7 + j5.
  double m3 = 0;  // factor of j3 in a record with j5 free, 0 for a regular record
};

struct WristCase {
  std::string name;
  Residual n;
  std::vector<Rec> records;
  double tol = 0;
};

void ExpectValue(double got, double want, double tol, const std::string& what) {
  if (tol == 0) {
    // Equality treats 0.0 and -0.0 as the same, so the sign bit needs a check of its own.
    EXPECT_EQ(got, want) << what;
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << what;
  } else {
    EXPECT_NEAR(got, want, tol) << what;
  }
}

Residual Exact(double j3, double j4, double j5) { return test::WristResidual(j3, j4, j5); }

// The same with the third row and column but n22 forced to zero.
Residual Flat(double j3, double j4, double j5) {
  // Entries 2 and 5 are the third column, 6 and 7 the third row. Assigning +0.0 also fixes the
  // sign of those zeros.
  Residual n = Exact(j3, j4, j5);
  n[2] = n[5] = n[6] = n[7] = 0.0;
  return n;
}

std::vector<WristCase> Cases() {
  // An angle e of 3e-6 leaves cos(e) only 4.5e-12 below 1 while sin(e) is still 3e-6, so n22 looks
  // almost singular but the third row keeps a usable direction.
  const double s1 = std::sin(1.0), c1 = std::cos(1.0), e = 3e-6;
  const double sh = std::sin(0.5), ch = std::cos(0.5);
  const double tiltB = std::cos(PI - e);
  std::vector<WristCase> v;

  // Singular cases: one record with j5 free.
  v.push_back({"straight wrist", Flat(0.7, 0, 0), {{0.7, 0, 0, 0, 255, -1}}, 1e-15});
  {
    Residual n = {std::cos(0.7), std::sin(0.7), 0, std::sin(0.7), -std::cos(0.7), 0, 0, 0, -1};
    v.push_back({"flipped wrist", n, {{0.7, PI, 0, 0, 255, 1}}, 1e-15});
  }
  // The value above 1 is accepted and gives j4 = 0. The band is narrow: 1.00000005 gives a record,
  // 1.0000001 throws and 1.0000002 gives no record.
  v.push_back({"n22 just above 1", {1, 0, 0, 0, 1, 0, 0, 0, 1.00000005}, {{-0.0, 0, 0, 0, 255, -1}}});
  v.push_back({"n22 NaN", {1, 0, 0, 0, 1, 0, 0, 0, test::QUIET_NAN}, {{-0.0, 0, 0, 0, 255, -1}}});
  v.push_back({"n22 beyond the bound", {1, 0, 0, 0, 1, 0, 0, 0, 1.0000002}, {}});
  // The two slots are +j4 and -j4, so 7e-7 puts them 1.4e-6 apart and 4e-7 only 0.8e-6. The merge
  // limit lies between those distances, and the merged record keeps the positive angle.
  v.push_back({"j4 slots 1.4e-6 apart are both walked",
               Exact(0.7, 7e-7, 0),
               {{0.7, 7e-7, 0, 0, 255, -1}, {0.7, -7e-7, 0, 0, 255, -1}},
               1e-9});
  v.push_back({"j4 slots 0.8e-6 apart merge", Exact(0.7, 4e-7, 0), {{0.7, 4e-7, 0, 0, 255, -1}}, 1e-9});
  v.push_back({"quartic with all coefficients zero", {1, 0, 0, 0, 1, 0, 1e-3, 0, 1}, {}});
  // The 4e-6 is the sum |n02| + |n12| = 2e-6 + 2e-6. The outcome must equal that of the case
  // above, whose column is zero.
  v.push_back({"third column of 4e-6 is zeroed", {1, 0, 2e-6, 0, 1, 2e-6, 1e-3, 0, 1}, {}});

  // Case A: j3 from the third column, j5 from the third row or the block.
  {
    Residual n = Exact(0, 0.5, 0.3);
    n[2] = +0.0;
    // The two records describe one orientation: j3 and j5 move by half a turn and j4 changes sign.
    v.push_back(
        {"case A, j3 at -0 turns half a turn", n, {{0.0, 0.5, 0.3}, {3.1415926535897896, -0.5, 0.3 - PI}}});
    // Replaces 0.3 - PI, which is about 7e-15 away and would fail the exact comparison. The other
    // long literals below likewise keep the solver's own rounding of half and full turns.
    v.back().records[1].j5 = -2.8415926535898004;
    // Clearing j4 moves it to the tolerant check against acos(n22), since an arc cosine need not
    // return 0.5 to the last bit.
    v.back().records[0].j4 = v.back().records[1].j4 = 0;
  }
  {
    Residual n = {-std::cos(0.3),      std::sin(0.3),       +0.0,
                  -ch * std::sin(0.3), -ch * std::cos(0.3), -sh,
                  -sh * std::sin(0.3), -sh * std::cos(0.3), ch};
    v.push_back({"case A, j3 at -pi wraps",
                 n,
                 {{3.1415926535897967, 0, 0.3}, {-3.5527136788005009e-15, 0, -2.8415926535898004}}});
  }
  {
    // s4 serves as both the angle and its sine; at 5e-6 the two differ by about 2e-17, far below
    // the tolerance.
    const double s4 = 5e-6, c4 = std::cos(5e-6), c3 = std::cos(0.4), s3 = std::sin(0.4);
    Residual n = {-s3 * c4, -c3, -s3 * s4, c3 * c4, -s3, c3 * s4, 0, 0, c4};
    v.push_back({"case A2, third row zero", n, {{0.4, s4, HALF_PI}, {0.4 - PI, -s4, -HALF_PI}}, 1e-9});
    // The third column is (-sin j3 * s4, cos j3 * s4), so j3 = pi / 2 leaves n02 = -s4 and n12 =
    // 0.
    Residual m = {0, -c4, -s4, 1, 0, 0, 0, 0, c4};
    v.push_back({"case A3, third row zero and j3 upright",
                 m,
                 {{1.5707963267948966, 0, -0.0}, {-1.5707963267949037, 0, -3.1415926535897967}}});
  }
  v.push_back({"case A, no j5 alternative holds", {0, 0, -1, 0, 0, 0, 0, 0, 0}, {}});
  v.push_back({"case A, NaN in the third row", {1, 0, 0.3, 0, 1, 0.2, test::QUIET_NAN, 0.1, 0.5}, {}});

  // Case B: j5 from the third row, then j3.
  v.push_back({"B1, regular",
               {c1, -s1, +0.0, std::cos(e) * s1, std::cos(e) * c1, +0.0, -std::sin(e) * s1, -std::sin(e) * c1,
                std::cos(e)},
               {{-0.0, 0, 1}, {-3.1415926535897967, 0, -2.1415926535898002}}});
  // Pins the switch between two alternatives: |n01| = 1e-6 still takes B1 and yields nothing,
  // while 9.9e-7 in the B2 case below yields two records.
  v.push_back({"B1 taken at |n01| = 1e-6 records nothing", {1, 1e-6, 0, 0, 1, 0, 2e-6, 0, std::cos(e)}, {}});
  v.push_back({"B2, j4 = 0",
               {1, 0, 0, 0, 1, 0, 2e-6, 0, std::cos(e)},
               {{1.5707963267948966, 0, -1.5707963267948966}, {-1.5707963267948897, 0, 1.570796326794893}}});
  // The small n01 shifts both j3 values down by 9.9e-7, for example from 1.5707963267948966 to
  // 1.5707953367948966.
  v.push_back({"B2 below |n01| = 1e-6",
               {1, 9.9e-7, 0, 0, 1, 0, 2e-6, 0, std::cos(e)},
               {{1.5707953367948966, 0, -1.5707963267948966}, {-1.5707973167948897, 0, 1.570796326794893}},
               1e-12});
  // The recorded j4 must be pi itself within 1e-12, although acos(n22) is pi - 3e-6.
  v.push_back({"B3 and B4, j4 = pi",
               {1, 0, 0, 0, -1, 0, -std::sin(e) * s1, -std::sin(e) * c1, -std::cos(e)},
               {{1, PI, 1}, {-2.1415926535898002, PI, -2.1415926535898002}},
               1e-12});
  // Two j3 roots for each of two j4 slots, with the j3 root changing fastest. The tiny j5 of the
  // last two records is what remains of 3.1415926535897967 after subtracting the solver's rounded
  // half turn.
  v.push_back({"B7, empty block rows",
               {0, 0, 0, 5e-6, 0, 0, 0, 2e-6, tiltB},
               {{-0.0, PI, 3.1415926535897967, 2, 0},
                {PI, PI, 3.1415926535897967, 2, 1},
                {-0.0, PI, -3.5527136788005009e-15, 2, 0},
                {PI, PI, -3.5527136788005009e-15, 2, 1}}});
  v.push_back({"B7 with both slots failing", {0, 0, 0, 0.5, 0, 0, 0, 2e-6, tiltB}, {}});
  // Both records carry j5 = 1 and are the two j3 roots of one j4 slot; the other slot adds none.
  v.push_back({"B8 and B9; the zeroed row sends slot 1 to the quartic",
               {0, 0, 0, 0, 2e-6, 0, -sh * s1, -sh * c1, ch},
               {{-0.0, 0, 1, 2, 0}, {PI, 0, 1, 2, 1}}});
  v.push_back({"B9 with both slots failing", {0, 0, 0, 0, 1, 0, -sh * s1, -sh * c1, ch}, {}});
  // The only block entry is now n00 instead of n11, which moves the j3 roots by a quarter turn to
  // -pi / 2 and pi / 2.
  v.push_back({"B8 and B10",
               {3e-6, 0, 0, 0, 0, 0, -sh * s1, -sh * c1, ch},
               {{-1.5707963267948966, 0, 1, 2, 0}, {1.5707963267948934, 0, 1, 2, 1}}});
  v.push_back({"B8 with no alternative", {0, 0, 0, 0, 0, 0, -sh * s1, -sh * c1, ch}, {}});
  // Only the sign of the zero in n20 differs from the next case, and it alone decides on which
  // side of the half turn j5 ends.
  v.push_back({"B j5 at -pi wraps to +pi",
               {0, 0, 0, 0, 2e-6, 0, +0.0, 1, 0},
               {{-0.0, 0, 3.1415926535897967, 2, 0}, {PI, 0, 3.1415926535897967, 2, 1}}});
  v.push_back({"B j5 at +pi wraps to -pi",
               {0, 0, 0, 0, 2e-6, 0, -0.0, 1, 0},
               {{-0.0, 0, -3.1415926535897967, 2, 0}, {PI, 0, -3.1415926535897967, 2, 1}}});
  v.push_back({"B with NaN in the third row", {1, 0, 0, 0, 1, 0, test::QUIET_NAN, 0.3, ch}, {}});
  return v;
}

// Both walks of the wrist stage: the paired one in use and the reference.
class WristStage : public ::testing::TestWithParam<IKSolver::Walk> {};

INSTANTIATE_TEST_SUITE_P(Walks, WristStage,
                         ::testing::Values(IKSolver::Walk::PAIRED, IKSolver::Walk::REFERENCE),
                         [](const auto& info) {
                           return info.param == IKSolver::Walk::PAIRED ? "Paired" : "Reference";
                         });

// j4 of every record except where a case fixes it: the j4 walk's own values.
TEST_P(WristStage, CasesOnGivenResiduals) {
  for (const WristCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    IkSolutionList<IkReal> list;
    IKSolver solver(GetParam());
    solver.SolveWristResidual(c.n.data(), list);
    // A mismatch must stop here, because the loop below indexes the list by the expected count. It
    // also ends the test, so later cases are not run.
    ASSERT_EQ(list.GetNumSolutions(), c.records.size());
    // Mirrors the accepted inputs: 1.00000005 is cut to 1 and NaN counts as angle 0. No lower cut
    // is needed, as no table entry has n22 below -1.
    const double acos22 = std::isnan(c.n[8]) ? 0.0 : std::acos(std::fmin(1.0, c.n[8]));
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      const Rec& want = c.records[i];
      const IkSolution<IkReal>& rec = list.GetSolution(i);
      const auto &r3 = rec.GetJoint(3), &r4 = rec.GetJoint(4), &r5 = rec.GetJoint(5);
      const std::string at = "record " + std::to_string(i);
      ExpectValue(r3.foffset, want.j3, c.tol, at + " j3");
      ExpectValue(r5.foffset, want.j5, c.tol, at + " j5");
      // Only the size is checked in the second branch, so either sign of j4 passes: with n22 =
      // cos(0.5), both 0.5 and -0.5 do.
      if (want.j4 != 0 || want.m3 != 0)
        ExpectValue(r4.foffset, want.j4, c.tol, at + " j4");
      else
        EXPECT_NEAR(std::fabs(r4.foffset), acos22, 1e-9) << at;
      EXPECT_EQ(r4.maxsolutions, 2) << at;
      EXPECT_EQ(r3.fmul, want.m3) << at;
      if (want.m3 != 0) {
        EXPECT_EQ(rec.GetFree().size(), 1u) << at;
        EXPECT_EQ(rec.GetFree()[0], 5) << at;
        EXPECT_EQ(r3.freeind, 0) << at;
        EXPECT_EQ(r5.freeind, 0) << at;
        EXPECT_EQ(r5.fmul, 1.0) << at;
        EXPECT_EQ(r3.maxsolutions, 0) << at;
        EXPECT_EQ(r5.maxsolutions, 0) << at;
        // 255 marks an index slot that no root uses.
        for (const auto* j : {&r3, &r5})
          for (unsigned char b : j->indices) EXPECT_EQ(b, 255) << at;
      } else {
        EXPECT_TRUE(rec.GetFree().empty()) << at;
        EXPECT_EQ(r3.freeind, -1) << at;
        EXPECT_EQ(r3.maxsolutions, want.count3) << at;
        EXPECT_EQ(r3.indices[0], want.pair3) << at;
        EXPECT_EQ(r3.indices[1], 255) << at;
        EXPECT_EQ(r5.maxsolutions, 1) << at;
        EXPECT_EQ(r5.indices[0], 0) << at;
        EXPECT_EQ(r5.indices[1], 255) << at;
      }
    }
  }
}

TEST_P(WristStage, MergedJ4SlotsShowInTheIndexPair) {
  const struct {
    Residual n;
    // Only the first "records" rows are read; a case with one record leaves the second row at
    // zero.
    unsigned char pair[2][2];
    std::size_t records;
  } cases[] = {
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {{0, 1}}, 1},
      {{1, 0, 0, 0, 1, 0, 0, 0, test::QUIET_NAN}, {{0, 255}}, 1},
      {Exact(0.7, 7e-7, 0), {{0, 255}, {1, 255}}, 2},
      {Exact(0.2, 0.8, 0.3), {{0, 255}, {1, 255}}, 2},
  };
  for (const auto& c : cases) {
    IkSolutionList<IkReal> list;
    IKSolver(GetParam()).SolveWristResidual(c.n.data(), list);
    ASSERT_EQ(list.GetNumSolutions(), c.records);
    for (std::size_t i = 0; i < c.records; ++i) {
      EXPECT_EQ(list.GetSolution(i).GetJoint(4).indices[0], c.pair[i][0]);
      EXPECT_EQ(list.GetSolution(i).GetJoint(4).indices[1], c.pair[i][1]);
    }
  }
}

// Exactly 1.0000001 in size throws on either side, unlike values just inside or beyond it.
TEST_P(WristStage, BoundaryOfTheArcCosineFails) {
  for (double n22 : {1.0000001, -1.0000001}) {
    const Residual n = {1, 0, 0, 0, 1, 0, 0, 0, n22};
    IkSolutionList<IkReal> list;
    EXPECT_THROW(IKSolver(GetParam()).SolveWristResidual(n.data(), list), std::runtime_error);
  }
}

// A residual whose third row and column are zero while j4 is off zero: the
// quartic in tan(j3 / 2) has four real roots, and each gives a j5 that
// reproduces the upper-left block with the recorded j4 cosine.
TEST_P(WristStage, QuarticRootsEachGiveARecord) {
  const Residual n = {
      -0.38017498867817234, 0.92491455204465445, 0, -0.92491356819453585, -0.38017420708017519, 0, 0, 0,
      0.99999874347602846};
  IkSolutionList<IkReal> list;
  IKSolver(GetParam()).SolveWristResidual(n.data(), list);
  ASSERT_EQ(list.GetNumSolutions(), 8u);
  // Eight records are two j4 slots times four j3 roots, roots fastest: record 5 is root 1 of slot
  // 1.
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& rec = list.GetSolution(i);
    EXPECT_EQ(rec.GetJoint(3).maxsolutions, 4);
    EXPECT_EQ(rec.GetJoint(3).indices[0], i % 4);
    EXPECT_EQ(rec.GetJoint(3).indices[1], 255);
    EXPECT_EQ(rec.GetJoint(4).indices[0], i / 4);
    const Residual block = Exact(rec.GetJoint(3).foffset, std::acos(n[8]), rec.GetJoint(5).foffset);
    // Only the block is compared. Here j4 is about 1.6e-3, so the rebuilt matrix has a third row
    // and column of that size where the input has zeros.
    for (int k : {0, 1, 3, 4}) EXPECT_NEAR(block[k], n[k], 1e-5) << "record " << i << " entry " << k;
  }
}

}  // namespace
}  // namespace quorvel::mervane
