#pragma once
// x^y for blocks of doubles with the bits of the C library's pow: an AVX2 evaluation with a proven
// error bound decides most elements, and the library computes every element it cannot decide.
#include "kernels/PowerTables.h"

#include <cmath>
#include <cstdint>

// The vector copy is compiled for AVX2 and FMA through GCC's target pragmas, which clang does
// not honour: clang builds (the ThreadSanitizer tree) call the library for every element.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define SV_POWER_HAVE_VECTOR 1
#include <immintrin.h>
#else
#define SV_POWER_HAVE_VECTOR 0
#endif

// =======================================================================================
// Why every stored bit is the library's
//
// x^y is defined as the library's pow. The argument needs one fact about it: the G it returns
// satisfies
//     |G - v| <= (1/2 + d) ulp(v),  d = 0.02 + 2^-13 |E|,
// v the exact x^y, ulp(v) the spacing of doubles in v's binade and E our y log x. The library's
// manual promises no such bound (its own tests accept errors of several ulp). It is an
// assumption, resting on two things about the pow glibc has had since release 2.28:
// - A comment in the library's source states its error: relative error of its internal log at
//   most 1.5 * 2^-68 and its final exp within 0.511 ulp (the FMA build, which the library picks
//   at run time where the processor has FMA: 1.3 * 2^-68 and 0.509 ulp), so at most
//   (1/2 + 0.011 + 1.5 * 2^-15 |y log x|) ulp.
// - Measured against a higher-precision reference on release 2.36, on 4 * 10^9 inputs aimed at
//   its largest errors (results near midpoints, bases near 1 with large |y log x|), for both
//   builds: the worst error found was 0.508 to 0.518 ulp.
// The margin: d is about twice the stated excess over half an ulp at every |E|, and its constant
// alone is above the worst measured one (0.018 ulp).
// Where the process's pow is not one this holds for, the vector path does not run and the
// library computes every element (libraryPowAllowsVector below decides, once per process).
//
// The vector path yields res + rem (two doubles, rem the exact rounding error of res) with
// 2^K (res + rem) approximating v; let V = v / 2^K and A = res + rem. Below, |A - V| <= e |A|
// with e = 2^-66 + (1 + 2^-10) (2^-51.5 |y r^3| + 2^-71.5 |E|), r the reduced argument of the
// log, res in [0.99, 2.02], and 2^K such that v is far from the subnormals and from overflow.
// Let b be the power of two with b <= |res| < 2b, u = 2^-52 b its ulp, and
// W = d u + 2 b e (1 + 2^-20) >= d u + e |A|. When
//     |rem| < u/2 - W                  and res is not a power of two, or
//     W < rem < u/2 - W                and res is a power of two,
// V lies in the binade of res and more than d u away from both midpoints next to res (and, for a
// power of two, more than d u above it). Every double other than res is then farther than
// (1/2 + d) u from V, so the library returns res 2^K, which is what we store.
//
// Every other element is handed to the library: a base that is zero, negative, subnormal,
// infinite or NaN (its table row is NaN, and so is E), a non-finite exponent (E is then not
// finite), |E| > 700 (overflow and underflow are near), and every element near a midpoint or at
// a power of two; with |E| < 2^-54 the result is 1 or next to it and falls under the last two.
// So a decided element has 2^-57.7 <= |E| <= 700 and no product below meets the subnormals.
// With |E| <= 10, about 4.5% of elements take the library's path.
//
// The bound e, with unit roundoff 2^-53 per rounded operation (an FMA rounds once):
//
// log x. x = 2^k z, z in [0.708, 1.416), split at the bits of kLogOffset into 256 subintervals
//   (PowerTables.h); 1 lies in the middle of its own subinterval, where invc = 1 and log c = 0.
//   r = z invc - 1 is exact (one FMA): invc has 9 significant bits and |r| <= 2^-8.41, so r is
//   a multiple of ulp(z) times the quantum of invc with fewer than 2^53 of them (checked by the
//   generator). log x = k ln2 + log c + log1p r, with log c = -log invc = logcHi + logcLo.
//   - t = k kLn2Hi + logcHi is exact: both are multiples of 2^-42 below 2^10 (|k| <= 1024).
//   - r^2 = sqHi + sqLo exactly (FMA); rr + rrErr = r - sqHi/2 exactly (fast two-sum, |r| >
//     r^2/2); hi + hiErr = t + rr exactly (fast two-sum: t = 0, or |t| >= |rr|, by the generator
//     for k = 0 and since |t| >= 0.34 otherwise).
//   - log1p r - r + r^2/2 = r^3 (1/3 - r/4 + ... + r^6/9) + R with |R| <= |r|^10 / 10 / (1 - |r|)
//     <= 2^-87.4.
//   - lo = r^3 Q(r) + s, s = k kLn2Lo + logcLo + hiErr + rrErr - sqLo/2. |s| <= 2^-33 (|k| + 1),
//     and in the middle subinterval (t = 0, so hiErr = 0, logcLo = 0) |s| <= 2^-52 |r|. The
//     roundings of s (four), the tails of ln 2 and of the table and the truncation R stay below
//     2^-72 |log x| (outside the middle subinterval |log x| >= 2^-10). r^3 (one rounding beyond
//     sqHi) times Q (fused Horner steps, rounded coefficients, Q in [0.3299, 0.3341]) is within
//     4.1 * 2^-53 of r^3 Q; the final fused addition rounds lo once more. So
//     |log x - (hi + lo)| <= 2^-52 |r|^3 + 2^-72 |log x|.
// y log x. ph + pl = y hi exactly (FMA); pl + y lo rounds once (2^-53 |y lo| <= 2^-54.5 |y r^3|
//   + 2^-76 |E|); E + Elo = ph + (pl + y lo) by the fast two-sum. So |E + Elo - y log x| <=
//   dE = 2^-51.7 |y r^3| + 2^-71.9 |E| (r^3 as computed is within 2^-51 of the exact one).
// exp(E + Elo). n = round(E 128 / ln 2) by the shift 1.5 * 2^52 in one FMA, |n| < 2^17;
//   K = n >> 7, j = n & 127, r = E + Elo - n ln2/128.
//   - P = n kLn2NHi is exact (36-bit constant) and E - P is exact by Sterbenz's lemma: n = 0, or
//     E and P have one sign with |P|/2 <= |E| <= 2|P| (n = 1 needs E kInvLn2N > 1/2 exactly, so
//     E > (ln2/256) (1 - 2^-53) > kLn2NHi / 2).
//   - b = Elo - n kLn2NLo rounds once, |b| <= 2^-29: <= 2^-82; the tail of ln2/128 beyond
//     kLn2NLo: n 2^-99 <= 2^-82. rh + rl = (E - P) + b by the fast two-sum: exact when |E - P|
//     >= |b|, and otherwise all three are below 2^-28, so the two roundings of rl cost at most
//     2^-80. |rh| <= 2^-8.52, |rl| <= 2^-61.5.
//   - e^r = 1 + rh + q with q = rl + rh^2 (1/2 + rh/6 + ... + rh^4/720): truncation <= |rh|^7 /
//     7! * 1.003 <= 2^-71.8, dropped rl (e^rh - 1) <= 2^-70, evaluation (rh^2 rounded, Horner,
//     the final fused addition) <= 2^-69 since q <= 2^-18.
//   - 2^(j/128) = Thi + Tlo with error <= 2^-106. s + se = Thi + Thi rh exactly (FMA product,
//     then the fast two-sum since Thi >= 1 > |Thi rh|); lo2 = Thi q + (Tlo (1 + rh) + (se +
//     pl2)) with |lo2| <= 2^-17: each of its roundings <= 2^-70 relative to the result, the
//     dropped Tlo q <= 2^-71; res + rem = s + lo2 exactly (fast two-sum).
//   Relative error of exp: <= 2^-66.3. With the error of E: (1 + 2^-66.3) e^dE - 1 <= 2^-66 +
//   (1 + 2^-10) dE, since dE <= 2^-57 for |E| <= 700; this is e.
// The scaling res 2^K is exact: with |E| <= 700, |K| <= 1010 and res 2^K stays normal.
//
// Processors without AVX2 and FMA call the library for every element. Correctness needs every
// operation rounded by itself: compile without contraction (-ffp-contract=off) and without
// -ffast-math, as the kernels are.
// =======================================================================================

namespace Tessvane::Sorvantel::internal::kernels::power {

/// out[k] = pow(x[k], y[k]) for k < n, one library call per element.
inline void libraryBlock(const double* x, const double* y, double* out, int n) {
  for (int k = 0; k < n; ++k) out[k] = std::pow(x[k], y[k]);
}
inline void libraryBlockScalarExponent(const double* x, double y, double* out, int n) {
  for (int k = 0; k < n; ++k) out[k] = std::pow(x[k], y);
}

#if SV_POWER_HAVE_VECTOR
// Everything from here to the matching pop is compiled for AVX2 and FMA; it runs only where
// vectorCopyAvailable() says so.
#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace avx2 {

using V = __m256d;
using VI = __m256i;

#define SV_POWER_INLINE inline __attribute__((always_inline))

SV_POWER_INLINE V cst(double v) { return _mm256_set1_pd(v); }
SV_POWER_INLINE VI icst(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
SV_POWER_INLINE V add(V a, V b) { return _mm256_add_pd(a, b); }
SV_POWER_INLINE V sub(V a, V b) { return _mm256_sub_pd(a, b); }
SV_POWER_INLINE V mul(V a, V b) { return _mm256_mul_pd(a, b); }
SV_POWER_INLINE V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
SV_POWER_INLINE V absOf(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
SV_POWER_INLINE VI bitsOf(V a) { return _mm256_castpd_si256(a); }
SV_POWER_INLINE V fromBits(VI a) { return _mm256_castsi256_pd(a); }

/// hi + lo = a b exactly (no underflow in the fast range).
SV_POWER_INLINE V twoProd(V a, V b, V& lo) {
  const V p = _mm256_mul_pd(a, b);
  lo = _mm256_fmsub_pd(a, b, p);
  return p;
}
/// s + err = a + b exactly when a = 0 or the exponent of a is at least that of b.
SV_POWER_INLINE V fastTwoSum(V a, V b, V& err) {
  const V s = add(a, b);
  err = add(sub(a, s), b);
  return s;
}

/// The kLogTable rows of four bases read from memory: indices computed in the integer unit, rows
/// by four plain loads and a transposition (cheaper than gathers here). A base that is not a
/// positive normal number (zero, negative, subnormal, infinite, NaN) takes the row of NaNs.
SV_POWER_INLINE void logRows(const double* x, V& invc, V& hi, V& lo) {
  auto row = [x](int l) {
    std::uint64_t bits;
    __builtin_memcpy(&bits, x + l, sizeof bits);
    const bool inRange = bits - 0x0010000000000000ull < 0x7FE0000000000000ull;
    const std::uint64_t i = ((bits - kLogOffset) >> (52 - kLogBits)) & ((1u << kLogBits) - 1);
    return &kLogTable[inRange ? i : kLogOutsideRow].invc;
  };
  const V r0 = _mm256_load_pd(row(0));
  const V r1 = _mm256_load_pd(row(1));
  const V r2 = _mm256_load_pd(row(2));
  const V r3 = _mm256_load_pd(row(3));
  const V t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const V t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  invc = _mm256_permute2f128_pd(t0, t2, 0x20);
  lo = _mm256_permute2f128_pd(t0, t2, 0x31);
  hi = _mm256_permute2f128_pd(t1, t3, 0x20);
}
/// The kExpTable rows of four lanes whose shifted n (see expStage) are in memory.
SV_POWER_INLINE void expRows(const double* shifted, V& hi, V& lo) {
  auto row = [shifted](int l) {
    std::uint64_t bits;
    __builtin_memcpy(&bits, shifted + l, sizeof bits);
    return &kExpTable[bits & ((1u << kExpBits) - 1)].hi;
  };
  const V a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(row(0))), _mm_load_pd(row(2)), 1);
  const V b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(row(1))), _mm_load_pd(row(3)), 1);
  hi = _mm256_unpacklo_pd(a, b);
  lo = _mm256_unpackhi_pd(a, b);
}

constexpr double kMaxExponent = 700.0;  // |E| above: overflow or underflow is near
// W / b = 2^-52 d + 2 e (1 + 2^-20) = kSlackConst + kSlackPerE |E| + kSlackPerYR3 |y r^3|; the
// factor 1 + 2^-9 covers the last one of e and the roundings of the test itself.
constexpr double kSlack = 1 + 0x1p-9;
constexpr double kSlackConst = (0x1p-52 * 0.02 + 0x1p-65) * kSlack;
constexpr double kSlackPerE = (0x1p-52 * 0x1p-13 + 0x1.6a09e667f3bcdp-71) * kSlack;  // 2^-70.5
constexpr double kSlackPerYR3 = 0x1.6a09e667f3bcdp-51 * kSlack;                      // 2^-50.5

/// First stage: E + Elo = y log x. Lanes whose base is zero, negative, subnormal, infinite or
/// NaN get E = NaN (from their table row), which the second stage hands to the library.
SV_POWER_INLINE void logStage(const double* xp, V y, V& eOut, V& eLoOut, V& slackOut, V& shiftedOut) {
  const V x = _mm256_loadu_pd(xp);
  const VI ix = bitsOf(x);
  const VI tmp = _mm256_sub_epi64(ix, icst(kLogOffset));
  const V z = fromBits(_mm256_sub_epi64(ix, _mm256_and_si256(tmp, icst(0xFFF0000000000000ull))));
  // k = tmp >> 52 (arithmetic) as a double: adding 1024 * 2^52 makes the top bits k + 1024, in
  // [2, 2048] for normal x, and 2^52 + (k + 1024) is exact.
  const VI kBiased = _mm256_srli_epi64(_mm256_add_epi64(tmp, icst(1024ull << 52)), 52);
  const V k = sub(fromBits(_mm256_or_si256(kBiased, icst(0x4330000000000000ull))), cst(0x1p52 + 1024.0));
  V invc, logcHi, logcLo;
  logRows(xp, invc, logcHi, logcLo);
  const V r = _mm256_fmsub_pd(z, invc, cst(1.0));  // exact
  const V t = fma(k, cst(kLn2Hi), logcHi);          // exact
  V sqLo, rrErr, hiErr;
  const V sqHi = twoProd(r, r, sqLo);
  const V rr = fastTwoSum(r, mul(sqHi, cst(-0.5)), rrErr);
  const V hi = fastTwoSum(t, rr, hiErr);
  V small = fma(k, cst(kLn2Lo), logcLo);
  small = add(small, add(hiErr, rrErr));
  small = fma(sqLo, cst(-0.5), small);
  V q = fma(r, cst(1.0 / 9), cst(-1.0 / 8));
  q = fma(q, r, cst(1.0 / 7));
  q = fma(q, r, cst(-1.0 / 6));
  q = fma(q, r, cst(1.0 / 5));
  q = fma(q, r, cst(-1.0 / 4));
  q = fma(q, r, cst(1.0 / 3));
  const V r3 = mul(r, sqHi);
  const V lo = fma(r3, q, small);

  V pl, eLo;
  const V ph = twoProd(y, hi, pl);
  const V e = fastTwoSum(ph, fma(y, lo, pl), eLo);
  eOut = e;
  eLoOut = eLo;
  // n = round(E 128 / ln 2) in the low bits of `shifted` (see expStage).
  shiftedOut = fma(e, cst(kInvLn2N), cst(0x1.8p52));
  slackOut = mul(absOf(mul(y, r3)), cst(kSlackPerYR3));
}

/// Second stage: 2^K (res + rem) = exp(E + Elo), and in `decided` the lanes whose res 2^K is the
/// library's result; the other lanes hold garbage.
SV_POWER_INLINE V expStage(V e, V eLo, V slackOfLog, const double* shiftedP, V& decided) {
  const V shifted = _mm256_load_pd(shiftedP);
  const VI ki = bitsOf(shifted);
  const V n = sub(shifted, cst(0x1.8p52));
  const V a1 = fma(n, cst(-kLn2NHi), e);  // exact: Sterbenz
  const V b = fma(n, cst(-kLn2NLo), eLo);
  V rl;
  const V rh = fastTwoSum(a1, b, rl);
  V p = fma(rh, cst(1.0 / 720), cst(1.0 / 120));
  p = fma(p, rh, cst(1.0 / 24));
  p = fma(p, rh, cst(1.0 / 6));
  p = fma(p, rh, cst(0.5));
  const V q = fma(mul(rh, rh), p, rl);
  V tHi, tLo, pl, se;
  expRows(shiftedP, tHi, tLo);
  const V ph = twoProd(tHi, rh, pl);
  const V s = fastTwoSum(tHi, ph, se);
  V lo = fma(tLo, rh, tLo);
  lo = add(lo, add(se, pl));
  lo = fma(tHi, q, lo);
  V rem;
  const V res = fastTwoSum(s, lo, rem);

  // The decision of the argument at the top, with b the binade of res.
  const VI resBits = bitsOf(res);
  const V binade = fromBits(_mm256_and_si256(resBits, icst(0x7FF0000000000000ull)));
  const V absE = absOf(e);
  const V upper = mul(binade, sub(fma(absE, cst(-kSlackPerE), cst(0x1p-53 - kSlackConst)), slackOfLog));
  const V slack = sub(mul(binade, cst(0x1p-53)), upper);
  const V powerOfTwo = _mm256_castsi256_pd(
      _mm256_cmpeq_epi64(_mm256_and_si256(resBits, icst(0x000FFFFFFFFFFFFFull)), _mm256_setzero_si256()));
  V ok = _mm256_cmp_pd(absE, cst(kMaxExponent), _CMP_LE_OQ);
  ok = _mm256_and_pd(ok, _mm256_cmp_pd(absOf(rem), upper, _CMP_LT_OQ));
  // A power of two needs rem > slack as well.
  ok = _mm256_andnot_pd(_mm256_andnot_pd(_mm256_cmp_pd(slack, rem, _CMP_LT_OQ), powerOfTwo), ok);
  decided = ok;

  // 2^K from n = ki - bits(1.5 * 2^52): (n + 2^20) >> 7 = K + 2^13 for |n| < 2^20.
  const VI nBiased = _mm256_add_epi64(_mm256_sub_epi64(ki, icst(0x4338000000000000ull)), icst(1ull << 20));
  const VI scaleBits =
      _mm256_slli_epi64(_mm256_add_epi64(_mm256_srli_epi64(nBiased, kExpBits), icst(1023 - 8192)), 52);
  return mul(res, fromBits(scaleBits));
}

#undef SV_POWER_INLINE

/// out[k] = pow(x[k], y[k]) (or pow(x[k], *y) with a scalar exponent) for k < n: both stages run
/// as separate loops over a chunk, so that the processor overlaps many short dependency chains,
/// then the library computes each element the vector path left undecided. Returns how many.
template <bool ScalarExponent>
inline int powerRange(const double* __restrict x, const double* __restrict y, double* __restrict out, int n) {
  constexpr int kChunk = 128;  // the stages' block: a kernel call's stack stays a few KB
  alignas(32) double eBuf[kChunk];
  alignas(32) double eLoBuf[kChunk];
  alignas(32) double slackBuf[kChunk];
  alignas(32) double shiftedBuf[kChunk];
  int undecided[kChunk + 4];
  int handedOver = 0;
  for (int c0 = 0; c0 < n; c0 += kChunk) {
    const int m = n - c0 < kChunk ? n - c0 : kChunk;
    const int full = m - m % 4;
    const double* xs = x + c0;
    const double* ys = ScalarExponent ? y : y + c0;
    double* os = out + c0;
    for (int k = 0; k < full; k += 4) {
      V e, eLo, slack, shifted;
      logStage(xs + k, ScalarExponent ? cst(*y) : _mm256_loadu_pd(ys + k), e, eLo, slack, shifted);
      _mm256_store_pd(shiftedBuf + k, shifted);
      _mm256_store_pd(eBuf + k, e);
      _mm256_store_pd(eLoBuf + k, eLo);
      _mm256_store_pd(slackBuf + k, slack);
    }
    if (full < m) {
      // The last partial pack, padded with a base and exponent of the fast range.
      alignas(32) double xp[4], yp[4];
      for (int l = 0; l < 4; ++l) {
        xp[l] = full + l < m ? xs[full + l] : 2.0;
        yp[l] = ScalarExponent ? *y : (full + l < m ? ys[full + l] : 0.5);
      }
      V e, eLo, slack, shifted;
      logStage(xp, _mm256_load_pd(yp), e, eLo, slack, shifted);
      _mm256_store_pd(shiftedBuf + full, shifted);
      _mm256_store_pd(eBuf + full, e);
      _mm256_store_pd(eLoBuf + full, eLo);
      _mm256_store_pd(slackBuf + full, slack);
    }
    int count = 0;
    for (int k = 0; k < m; k += 4) {
      V decided;
      const V v = expStage(_mm256_load_pd(eBuf + k), _mm256_load_pd(eLoBuf + k), _mm256_load_pd(slackBuf + k),
                           shiftedBuf + k, decided);
      int open = ~_mm256_movemask_pd(decided) & 0xF;
      if (k + 4 <= m) {
        _mm256_storeu_pd(os + k, v);
      } else {
        alignas(32) double op[4];
        _mm256_store_pd(op, v);
        for (int l = 0; k + l < m; ++l) os[k + l] = op[l];
        open &= (1 << (m - k)) - 1;
      }
      // Without branches: an undecided lane is rare, and a branch on it mispredicts.
      for (int l = 0; l < 4; ++l) {
        undecided[count] = k + l;
        count += (open >> l) & 1;
      }
    }
    for (int i = 0; i < count; ++i) {
      const int k = undecided[i];
      os[k] = std::pow(xs[k], ScalarExponent ? *y : ys[k]);
    }
    handedOver += count;
  }
  return handedOver;
}

}  // namespace avx2

#pragma GCC pop_options
#endif

/// True where the processor can run the vector path (AVX2 and FMA).
inline bool vectorCopyAvailable() {
#if SV_POWER_HAVE_VECTOR
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
#else
  return false;
#endif
}

/// Whether the bound at the top holds for a pow that the C library named `library` at release
/// `release` (as that library reports them: "glibc" and "2.36") provides from the file `powFile`
/// (the object the process's pow lives in). A pure function of its arguments (the choice and why
/// are in PowerLibrary.cpp); null or malformed arguments give false.
bool vectorPowerAllowed(const char* library, const char* release, const char* powFile);

/// vectorPowerAllowed for this process's C library and pow, asked once per process.
bool libraryPowAllowsVector();

/// True where the vector path runs: the processor has AVX2 and FMA, and the process's pow is one
/// the bound holds for. Decided once per process.
inline bool vectorPathInUse() {
  static const bool inUse = vectorCopyAvailable() && libraryPowAllowsVector();
  return inUse;
}

/// out[k] = pow(x[k], y[k]) for k < n, bit for bit. `vector` allows the AVX2 path where it is in
/// use (vectorPathInUse); otherwise one library call per element. out must not overlap x or y.
/// Returns the number of elements the library computed.
inline int powerBlock([[maybe_unused]] bool vector, const double* x, const double* y, double* out, int n) {
#if SV_POWER_HAVE_VECTOR
  if (vector && vectorPathInUse()) return avx2::powerRange<false>(x, y, out, n);
#endif
  libraryBlock(x, y, out, n);
  return n;
}

/// out[k] = pow(x[k], y) for k < n, bit for bit; as powerBlock otherwise.
inline int powerBlockScalarExponent([[maybe_unused]] bool vector, const double* x, double y, double* out, int n) {
#if SV_POWER_HAVE_VECTOR
  if (vector && vectorPathInUse()) return avx2::powerRange<true>(x, &y, out, n);
#endif
  libraryBlockScalarExponent(x, y, out, n);
  return n;
}

}  // namespace Tessvane::Sorvantel::internal::kernels::power
