// Wrist stage entry: the residual rotation, the j4 candidates and their
// dispatch; solution records; wrist case A, the way of ordinary poses, one
// j4 candidate at a time and both at once.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "ik_solver/libmervane/ik_solver.h"
#include "ik_solver/libmervane/lanes.h"
#include "ik_solver/libmervane/numeric.h"
#include "ik_solver/libmervane/walk_terms.h"

namespace quorvel::mervane {

namespace {

// The index fields of a regular entry: free index -1, joint type 1, the
// candidate count and index pair, 255 after.
using EntryTail = std::array<unsigned char, 8>;

constexpr EntryTail Tail(unsigned char count, unsigned char index, unsigned char partner) {
  return {0xff, 1, count, index, partner, 255, 255, 255};
}

// One regular entry, written in the widths in which the list copies it (16
// bytes of factor and offset, then the 8 bytes of the index fields), so that
// the copy right after takes every load whole from one store still in flight
// instead of waiting for several to land.
void WriteEntry(IkSingleDOFSolutionBase<IkReal>& entry, IkReal value, const EntryTail& tail) {
  static_assert(sizeof(IkSingleDOFSolutionBase<IkReal>) == 24 &&
                offsetof(IkSingleDOFSolutionBase<IkReal>, foffset) == 8 &&
                offsetof(IkSingleDOFSolutionBase<IkReal>, freeind) == 16);
  const Lanes head = {0.0, value};
  std::memcpy(&entry.fmul, &head, sizeof head);
  std::memcpy(&entry.freeind, tail.data(), tail.size());
}

}  // namespace

void IKSolver::AddRegular(IkSolutionListBase<IkReal>& solutions) const {
  IkSingleDOFSolutionBase<IkReal> joints[NUM_JOINTS];
  for (std::size_t k = 0; k < NUM_JOINTS; ++k)
    WriteEntry(joints[k], j[k], Tail(count[k], pair[k][0], pair[k][1]));
  solutions.AddSolution(joints, {});
}

// j3 = offset + m3 * t and j5 = t, t being the free parameter.
void IKSolver::AddWithFreeJoint5(IkSolutionListBase<IkReal>& solutions) const {
  IkSingleDOFSolutionBase<IkReal> joints[NUM_JOINTS];
  for (int k : {0, 1, 2, 4}) {
    joints[k].foffset = j[k];
    joints[k].jointtype = 1;
    joints[k].maxsolutions = count[k];
    joints[k].indices[0] = pair[k][0];
    joints[k].indices[1] = pair[k][1];
  }
  joints[3].foffset = j[3];
  joints[3].fmul = m3;
  joints[3].freeind = 0;
  joints[3].maxsolutions = 0;
  joints[5].foffset = j[5];
  joints[5].fmul = 1.0;
  joints[5].freeind = 0;
  joints[5].maxsolutions = 0;
  const int free[1] = {5};
  solutions.AddSolution(joints, free);
}

// Substitution of the third row and column but n22 by exact zeros; it holds
// for the rest of the wrist-stage call.
void IKSolver::ZeroThirdRowAndColumn() {
  n02 = 0.0;
  n12 = 0.0;
  n20 = 0.0;
  n21 = 0.0;
}

void IKSolver::rotationfunction0(IkSolutionListBase<IkReal>& solutions) {
  const Matrix3 n =
      ResidualRotation({r00, r01, r02, r10, r11, r12, r20, r21, r22}, c[0], s[0], c[1], s[1], c[2], s[2]);
  n00 = n.m00, n01 = n.m01, n02 = n.m02;
  n10 = n.m10, n11 = n.m11, n12 = n.m12;
  n20 = n.m20, n21 = n.m21, n22 = n.m22;
  if (walk_ == Walk::PAIRED && WristPairA(solutions)) return;
  WalkWrist(solutions);
}

void IKSolver::SolveWristResidual(const IkReal* residual, IkSolutionListBase<IkReal>& solutions) {
  ResetState();
  for (int k = 0; k < 3; ++k) {
    j[k] = 0.0;
    c[k] = 1.0;
    s[k] = 0.0;
    pair[k][0] = 0;
    count[k] = 1;
  }
  n00 = residual[0], n01 = residual[1], n02 = residual[2];
  n10 = residual[3], n11 = residual[4], n12 = residual[5];
  n20 = residual[6], n21 = residual[7], n22 = residual[8];
  if (walk_ == Walk::PAIRED && WristPairA(solutions)) return;
  WalkWrist(solutions);
}

void IKSolver::WalkWrist(IkSolutionListBase<IkReal>& solutions) {
  Candidate j4s[2];
  count[4] = 2;
  if (n22 >= -1.0000001 && n22 <= 1.0000001) {
    const IkReal a = IKacos(n22);
    const IkReal b = IKsin(a);
    j4s[0] = {a, n22, b, true, n22, b};
    j4s[1] = {-a, n22, -b, true, n22, -b};
  } else if (std::isnan(n22)) {
    j4s[0] = {0.0, 1.0, 0.0, true, 1.0, 0.0};
  }
  for (int i = 0; i < 2; ++i) {
    if (!j4s[i].valid) continue;
    TakeSlot(4, j4s, i, 2);
    const IkReal s4 = s[4];
    if (NoneBelow(1e-6, {s4, IKsign(s4), IKabs(n12) + IKabs(n02)}))
      WristCaseA(solutions);
    else if (NoneBelow(1e-6, {s4, IKsign(s4), IKabs(n20) + IKabs(n21)}))
      WristCaseB(solutions);
    else
      WristSingular(solutions);
  }
}

// Case A's check equations of j3 (sin j3 and cos j3 of the wrapped value),
// for one j4 candidate (IkReal) or both (Lanes).
template <typename T>
[[gnu::always_inline]] inline auto IKSolver::CaseAJ3ChecksPass(IkReal c4, T s4, T sj3, T cj3) const {
  return ChecksPass({
      n02 + s4 * sj3,
      n12 - s4 * cj3,
      n12 * sj3 + n02 * cj3,
      n12 * cj3 - n02 * sj3 - s4,
      s4 * n22 + c4 * n02 * sj3 - c4 * n12 * cj3,
      c4 * n20 + s4 * n10 * cj3 - s4 * n00 * sj3,
      c4 * n21 + s4 * n11 * cj3 - s4 * n01 * sj3,
      c4 * n22 + s4 * n12 * cj3 - s4 * n02 * sj3 - 1,
  });
}

// Case A's check equations of j5 (sin j5 and cos j5 of the wrapped value; c3
// and s3 of j3 as formed), for one j4 candidate or both.
template <typename T>
[[gnu::always_inline]] inline auto IKSolver::CaseAJ5ChecksPass(T c3, T s3, IkReal c4, T s4, T sj5,
                                                               T cj5) const {
  return ChecksPass({
      n20 + s4 * sj5,
      n21 + s4 * cj5,
      c3 * n01 + s3 * n11 + sj5,
      c3 * n00 + s3 * n10 - cj5,
      n01 + c4 * s3 * cj5 + c3 * sj5,
      n00 + c4 * s3 * sj5 - c3 * cj5,
      n11 + s3 * sj5 - c3 * c4 * cj5,
      c3 * n10 - s3 * n00 - c4 * sj5,
      c3 * n11 - s3 * n01 - c4 * cj5,
      n10 - c3 * c4 * sj5 - s3 * cj5,
      c4 * s3 * n00 - c3 * c4 * n10 + s4 * n20 + sj5,
      c4 * s3 * n01 - c3 * c4 * n11 + s4 * n21 + cj5,
  });
}

void IKSolver::WristCaseA(IkSolutionListBase<IkReal>& solutions) {
  const IkReal c4 = c[4], s4 = s[4];

  const CheckValue w = IKPowWithIntegerCheck(IKsign(s4), -1);
  if (!w.valid) return;
  const CheckValue a = IKatan2WithCheck(-n02, n12, ATAN2_MAG_THRESH);
  if (!a.valid) return;
  Candidate j3s[1] = {MakeSlot((-HALF_PI + HALF_PI * w.value) + a.value)};
  count[3] = 1;
  TakeSlot(3, j3s, 0, 1);
  const IkReal c3 = c[3], s3 = s[3];
  if (!CaseAJ3ChecksPass(c4, s4, sj[3], cj[3])) return;

  IkReal v;
  if (NoneBelow(1e-6, {s4, IKsign(s4), IKabs(n20) + IKabs(n21)})) {
    count[5] = 1;
    const CheckValue w5 = IKPowWithIntegerCheck(IKsign(s4), -1);
    if (!w5.valid) return;
    const CheckValue b = IKatan2WithCheck(-n20, -n21, ATAN2_MAG_THRESH);
    if (!b.valid) return;
    v = (-HALF_PI + HALF_PI * w5.value) + b.value;
  } else if (NoneBelow(1e-6, {c3, s4})) {
    count[5] = 1;
    const CheckValue p1 = IKPowWithIntegerCheck(s4, -1);
    if (!p1.valid) return;
    const CheckValue p2 = IKPowWithIntegerCheck(c3, -1);
    if (!p2.valid) return;
    v = IKatan2(p1.value * p2.value * (c4 * n21 * s3 - n01 * s4), -n21 * p1.value);
  } else if (NoneBelow(1e-6, {s4, c4, s3})) {
    count[5] = 1;
    const CheckValue p1 = IKPowWithIntegerCheck(s4, -1);
    if (!p1.valid) return;
    const CheckValue p2 = IKPowWithIntegerCheck(c4, -1);
    if (!p2.valid) return;
    const CheckValue p3 = IKPowWithIntegerCheck(s3, -1);
    if (!p3.valid) return;
    v = IKatan2(-n20 * p1.value, p1.value * p2.value * p3.value * (c3 * n20 - n01 * s4));
  } else {
    return;
  }
  Candidate j5s[1] = {MakeSlot(v)};
  TakeSlot(5, j5s, 0, 1);

  if (!CaseAJ5ChecksPass(c3, s3, c4, s4, sj[5], cj[5])) return;
  AddRegular(solutions);
}

// For a residual whose third row and column are clear of zero and whose n22
// is clear of +-1, both j4 candidates (acos(n22), then its negation) go
// through case A and take A1. They differ only in the sign of s4, so j3 and
// j5 of the second are those of the first less a half turn: one arctangent
// each serves both, and the cosines and sines that the check equations read
// come from the arctangents' own arguments, turned for the second candidate
// and for the wraps. Lane i of the pairs below is j4 candidate i; j3 and j5
// are formed from the arctangents as case A forms them.
bool IKSolver::WristPairA(IkSolutionListBase<IkReal>& solutions) {
  WristFlips f;
  if (!PairedWristFlips({n00, n01, n02, n10, n11, n12, n20, n21, n22}, f)) return false;
  const IkReal b = f.b, t3 = f.t3, t5 = f.t5;
  const Lanes v3 = f.v3, v5 = f.v5, j3 = f.j3, j5 = f.j5;
  const Lanes inverse = 1.0 / Lanes{std::sqrt(n12 * n12 + n02 * n02), std::sqrt(n21 * n21 + n20 * n20)};

  const Lanes s4 = {b, -b};
  const Lanes w = {1.0, -1.0};  // (-1)^m below
  // The arctangents' cosines and sines, and the whole half turns m from them
  // to the values as formed; the wraps add two more.
  const LaneSinCos at3 = {n12 * inverse[0] * w, -n02 * inverse[0] * w};
  const LaneSinCos at5 = {-n21 * inverse[1] * w, -n20 * inverse[1] * w};
  const Lanes formed = {0.0, -1.0};
  const LaneSinCos cs3 = TurnedSinCos(v3, t3, at3, formed);
  const LaneSinCos wrapped3 = TurnedSinCos(j3, t3, at3, formed + WrapTurns(v3, j3));
  const LaneSinCos wrapped5 = TurnedSinCos(j5, t5, at5, formed + WrapTurns(v5, j5));
  const IkReal c4 = n22;
  const LaneMask pass = CaseAJ3ChecksPass(c4, s4, wrapped3.s, wrapped3.c) &
                        CaseAJ5ChecksPass(cs3.c, cs3.s, c4, s4, wrapped5.s, wrapped5.c);

  // The records as AddRegular makes them: j3 and j5 with count 1 and pair
  // (0, 255), j4 with count 2 and pair (i, 255); the second changes the
  // first's wrist entries only.
  static constexpr EntryTail SINGLE = Tail(1, 0, NONE), J4[2] = {Tail(2, 0, NONE), Tail(2, 1, NONE)};
  IkSingleDOFSolutionBase<IkReal> record[NUM_JOINTS];
  for (std::size_t k = 0; k < 3; ++k) WriteEntry(record[k], j[k], Tail(count[k], pair[k][0], pair[k][1]));
  for (int i = 0; i < 2; ++i) {
    if (pass[i] == 0) continue;
    WriteEntry(record[3], j3[i], SINGLE);
    WriteEntry(record[4], i == 0 ? f.a : -f.a, J4[i]);
    WriteEntry(record[5], j5[i], SINGLE);
    solutions.AddSolution(record, {});
  }
  return true;
}

}  // namespace quorvel::mervane
