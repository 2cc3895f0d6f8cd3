// The analytic IK solver of the arm: a tree walk over candidate values.
// The position stage fixes j0, j2 and j1 from the wrist centre; the wrist
// stage fixes j4 from the residual rotation and then j3 and j5 by wrist case
// A, wrist case B or the singular cases, recording every complete solution.
#pragma once

#include <cstddef>

#include "ik_solver/libmervane/constants.h"
#include "ik_solver/libmervane/lanes.h"
#include "ik_solver/libmervane/numeric.h"
#include "ik_solver/libmervane/solution_list.h"

namespace quorvel::mervane {

// One slot of a joint's candidate set. cos and sin belong to the value as it
// was formed; vcos and vsin to the stored value, which may have been wrapped.
struct Candidate {
  IkReal value = 0;
  IkReal cos = 0;
  IkReal sin = 0;
  bool valid = false;
  IkReal vcos = 0;
  IkReal vsin = 0;
};

class IKSolver {
 public:
  // How the walk takes its candidates. REFERENCE takes each on its own and
  // every cosine, sine and arctangent from the math library. PAIRED, the one
  // in use, takes two side by side where they share their terms: the two j2
  // candidates of a j0 through j1's first alternative, and the two j4
  // candidates of an ordinary residual (both through wrist case A and j5
  // alternative A1), whose j3, j4 and j5 come from one lane arctangent
  // (within two units in the last place of the library's) and whose check
  // equations read cosines and sines turned from the arctangents' arguments.
  // Everything else is walked as by REFERENCE. The arm joints are the same
  // bits either way and the wrist joints of a paired residual at most a few
  // units in the last place apart; a check equation may differ in the last
  // places, which decides only a residual within rounding of 1e-5.
  enum class Walk { PAIRED, REFERENCE };

  explicit IKSolver(Walk walk = Walk::PAIRED) : walk_(walk) {}

  // Appends every solution for the flange pose (eetrans, row-major eerot) to
  // `solutions`, which is emptied first; true when it holds one on return.
  // `pfree` is not read: the chain has no free parameter.
  bool ComputeIk(const IkReal* eetrans, const IkReal* eerot, const IkReal* pfree,
                 IkSolutionListBase<IkReal>& solutions);

  // Runs the wrist stage alone on a given residual rotation (row-major), with
  // the arm joints at zero. Lets the wrist cases be exercised with residuals
  // that no true rotation produces.
  void SolveWristResidual(const IkReal* residual, IkSolutionListBase<IkReal>& solutions);

  // Real roots of polynomials, coefficients highest power first.
  static void polyroots2(const IkReal* rawcoeffs, IkReal* rawroots, int& numroots);
  static void polyroots3(const IkReal* rawcoeffs, IkReal* rawroots, int& numroots);
  static void polyroots4(const IkReal* rawcoeffs, IkReal* rawroots, int& numroots);

 private:
  static constexpr unsigned char NONE = 255;

  void ResetState();
  void ZeroThirdRowAndColumn();
  void rotationfunction0(IkSolutionListBase<IkReal>& solutions);
  // Both j4 candidates through case A and A1 together, when the residual
  // lets them both go that way for sure; false, with nothing recorded and no
  // state changed that the walk reads, when it does not.
  bool WristPairA(IkSolutionListBase<IkReal>& solutions);
  void WalkWrist(IkSolutionListBase<IkReal>& solutions);
  void WristCaseA(IkSolutionListBase<IkReal>& solutions);
  template <typename T>
  auto CaseAJ3ChecksPass(IkReal c4, T s4, T sj3, T cj3) const;
  template <typename T>
  auto CaseAJ5ChecksPass(T c3, T s3, IkReal c4, T s4, T sj5, T cj5) const;
  void WristCaseB(IkSolutionListBase<IkReal>& solutions);
  void WristCaseBPi(IkSolutionListBase<IkReal>& solutions);
  void WristCaseBZeroColumn(IkSolutionListBase<IkReal>& solutions);
  void WristSingular(IkSolutionListBase<IkReal>& solutions);
  void WristQuartic(IkSolutionListBase<IkReal>& solutions);
  void SingularJ5(IkSolutionListBase<IkReal>& solutions, int way);

  // Solves j1 for the current j0, j2 and runs the wrist stage when it fits.
  void SolveJ1(IkSolutionListBase<IkReal>& solutions);
  void SolveJ1Pair(IkSolutionListBase<IkReal>& solutions, Candidate* j2s, Lanes c2, Lanes s2);

  // Candidate-set walk: the slot becomes joint k's current candidate with the
  // index pair (i, partner), where partner is the first later slot in
  // [i + 1, end) that merges into it (then marked invalid).
  void TakeSlot(int k, Candidate* slots, int i, int end);
  // j3 = v as a single candidate, recorded when `checks` passes.
  template <typename Checks>
  void SingleJ3(IkSolutionListBase<IkReal>& solutions, IkReal v, Checks checks);
  // j3 of case B by the opposite-pair shape, each slot checked by `checks`.
  template <typename Checks>
  void OppositePairJ3(IkSolutionListBase<IkReal>& solutions, IkReal y, IkReal x, Checks checks);

  void AddRegular(IkSolutionListBase<IkReal>& solutions) const;
  void AddWithFreeJoint5(IkSolutionListBase<IkReal>& solutions) const;

  // Joint values with the cosine and sine of the candidate they came from,
  // and the cosine and sine of the (wrapped) value itself for the checks.
  IkReal j[6] = {}, c[6] = {}, s[6] = {};
  IkReal cj[6] = {}, sj[6] = {};
  unsigned char pair[6][2] = {};
  unsigned char count[6] = {};
  IkReal r00 = 0, r01 = 0, r02 = 0, r10 = 0, r11 = 0, r12 = 0, r20 = 0, r21 = 0, r22 = 0;
  IkReal px = 0, py = 0, pz = 0, pp = 0;
  IkReal n00 = 0, n01 = 0, n02 = 0, n10 = 0, n11 = 0, n12 = 0, n20 = 0, n21 = 0, n22 = 0;
  IkReal u3 = 0, m3 = 0;
  Walk walk_;
};

// Where a slot's vcos and vsin come from when its value is wrapped: the math
// library, the cosine and sine of the value as formed turned through the wrap
// (TurnedSinCos), or nowhere, for the joints that no check equation reads
// after the wrap (j0 and j2; their vcos and vsin are then those of v).
enum class WrapTrig { LIBRARY, TURNED, UNREAD };

// A slot holding v: cosine and sine of v as given, then v wrapped.
Candidate MakeSlot(IkReal v, WrapTrig wrap_trig = WrapTrig::LIBRARY);
// The same with v's cosine and sine already known.
Candidate MakeSlot(IkReal v, SinCos at_v, WrapTrig wrap_trig);

}  // namespace quorvel::mervane
