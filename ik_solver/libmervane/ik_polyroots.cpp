// Real roots of quadratics (closed form), cubics and quartics (Durand-Kerner
// iteration, then selection of the real approximations in their order).
#include <cmath>
#include <complex>

#include "ik_solver/libmervane/ik_solver.h"
#include "ik_solver/libmervane/numeric.h"

namespace quorvel::mervane {

namespace {

constexpr IkReal CONVERGENCE_TOL = 0x1p-45;  // 128 machine epsilons
constexpr IkReal REAL_TOL = 0x1p-26;         // square root of machine epsilon
constexpr IkReal IMAG_MERGE_WINDOW = 0.002;
constexpr int MAX_SWEEPS = 110;

template <int N>
void DurandKerner(const IkReal* rawcoeffs, IkReal* rawroots, int& numroots) {
  using Complex = std::complex<IkReal>;
  // Dividing by the leading coefficient makes the polynomial monic, so rawcoeffs[0] must not be
  // zero; polyroots3 and polyroots4 divert that input to a lower degree first.
  Complex coeffs[N];
  for (int k = 0; k < N; ++k) coeffs[k] = Complex(rawcoeffs[k + 1] / rawcoeffs[0]);

  Complex roots[N];
  IkReal err[N];
  roots[0] = Complex(1, 0);
  roots[1] = Complex(0.4, 0.9);
  for (int k = 2; k < N; ++k) roots[k] = roots[k - 1] * roots[1];
  for (int k = 0; k < N; ++k) err[k] = 1.0;

  for (int sweep = 0; sweep < MAX_SWEEPS; ++sweep) {
    bool changed = false;
    for (int i = 0; i < N; ++i) {
      // A settled root stays frozen, since err is rewritten only below. NaN needs its own test
      // because it compares false and would keep the sweeps going up to MAX_SWEEPS.
      if (err[i] < CONVERGENCE_TOL || std::isnan(err[i])) continue;
      changed = true;
      // Horner's rule with the leading 1 implied: N = 3 gives ((x + c0)x + c1)x + c2.
      Complex q = roots[i] + coeffs[0];
      for (int k = 1; k < N; ++k) q = roots[i] * q + coeffs[k];
      for (int k = 0; k < N; ++k) {
        // Skipping equal approximations avoids a division by zero.
        if (k != i && roots[k] != roots[i]) q /= (roots[i] - roots[k]);
      }
      // Updated in place, so the roots after this one in the same sweep already use the new value.
      roots[i] -= q;
      err[i] = std::hypot(q.real(), q.imag());
    }
    if (!changed) break;
  }

  // Approximations of a multiple root scatter around it. 1 + 0.0005i and 1 - 0.0005i merge into
  // the mean 1 and count as one real root; unmerged, both would fail the REAL_TOL test on the
  // imaginary part.
  numroots = 0;
  bool visited[N] = {};
  for (int i = 0; i < N; ++i) {
    if (visited[i]) continue;
    Complex mean = roots[i];
    int members = 1;
    for (int k = i + 1; k < N; ++k) {
      if (IKabs(roots[i].real() - roots[k].real()) < REAL_TOL &&
          IKabs(roots[i].imag() - roots[k].imag()) < IMAG_MERGE_WINDOW) {
        mean += roots[k];
        ++members;
        visited[k] = true;
      }
    }
    if (members > 1) mean /= static_cast<IkReal>(members);
    if (IKabs(mean.imag()) < REAL_TOL) rawroots[numroots++] = mean.real();
  }
}

}  // namespace

void IKSolver::polyroots2(const IkReal* rawcoeffs, IkReal* rawroots, int& numroots) {
  const IkReal a = rawcoeffs[0], b = rawcoeffs[1], c = rawcoeffs[2];
  const IkReal det = b * b - 4 * a * c;
  if (det < 0) {
    numroots = 0;
  } else if (det == 0) {
    rawroots[0] = -0.5 * b / a;
    numroots = 1;
  } else {
    const IkReal s = IKsqrt(det);
    rawroots[0] = (-b + s) / (2 * a);
    rawroots[1] = (-b - s) / (2 * a);
    numroots = 2;
  }
}

void IKSolver::polyroots3(const IkReal* rawcoeffs, IkReal* rawroots, int& numroots) {
  if (rawcoeffs[0] == 0) {
    polyroots2(rawcoeffs + 1, rawroots, numroots);
    return;
  }
  DurandKerner<3>(rawcoeffs, rawroots, numroots);
}

void IKSolver::polyroots4(const IkReal* rawcoeffs, IkReal* rawroots, int& numroots) {
  // With an exact zero in front, the entries from the second on form the cubic; another leading
  // zero there leads on to polyroots2.
  if (rawcoeffs[0] == 0) {
    polyroots3(rawcoeffs + 1, rawroots, numroots);
    return;
  }
  DurandKerner<4>(rawcoeffs, rawroots, numroots);
}

}  // namespace quorvel::mervane
