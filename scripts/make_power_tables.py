#!/usr/bin/env python3
"""Writes src/kernels/PowerTables.h: the tables of the fast power path, computed with 200-bit
decimal arithmetic and checked for the properties the error argument in Power.h relies on."""
import decimal
import struct
import sys
from decimal import Decimal as D
from fractions import Fraction as F

decimal.getcontext().prec = 80

LOG_BITS = 8
LOG_N = 1 << LOG_BITS
EXP_BITS = 7
EXP_N = 1 << EXP_BITS
# Bits of the lowest reduced argument: 1.0 lies in the middle of its subinterval.
OFF = 0x3FE6A00000000000 + (1 << (52 - LOG_BITS - 1))
INVC_BITS = 9   # significant bits of 1/c, so that z * invc - 1 is exact
LN2_HI_BITS = 42
L_HI_BITS = 36


def as_double(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def to_double(x):  # nearest double of an exact rational or decimal
    return float(F(x)) if not isinstance(x, float) else x


def round_grid(x, quantum):  # nearest multiple of quantum (a Fraction), ties to even
    q = F(x) / quantum
    n = round(q)
    return n * quantum


def round_bits(x, bits):  # nearest value with `bits` significant bits
    x = F(x)
    e = 0
    a = abs(x)
    while a >= 2:
        a /= 2
        e += 1
    while a < 1:
        a *= 2
        e -= 1
    return round_grid(x, F(2) ** (e - bits + 1))


def ulp(v):  # ulp of a normal double, as a Fraction
    m, e = __import__("math").frexp(v)
    return F(2) ** (e - 53)


LN2 = D(2).ln()


def dec(fr):
    return D(fr.numerator) / D(fr.denominator)


def check(cond, what):
    if not cond:
        sys.exit("table check failed: " + what)


def main(out):
    lines = []
    center = (0x3FF0000000000000 - OFF) >> (52 - LOG_BITS)
    max_r = F(0)
    min_ratio = None
    log_rows = []
    for i in range(LOG_N):
        lo_bits = OFF + (i << (52 - LOG_BITS))
        hi_bits = lo_bits + (1 << (52 - LOG_BITS)) - 1
        zlo, zhi = F(as_double(lo_bits)), F(as_double(hi_bits))
        if i == center:
            invc = F(1)
        else:
            # The grid value that keeps the reduced argument smallest at both ends.
            mid = round_bits(2 / (zlo + zhi), INVC_BITS)
            step = ulp(float(mid)) * 2 ** (53 - INVC_BITS)
            best = None
            for cand in (mid - step, mid, mid + step):
                worst = max(abs(zlo * cand - 1), abs(zhi * cand - 1))
                if best is None or worst < best[0]:
                    best = (worst, cand)
            invc = best[1]
        check(float(invc) == invc, "invc is a double")
        rmax = max(abs(zlo * invc - 1), abs(zhi * invc - 1))
        max_r = max(max_r, rmax)
        # z * invc - 1 is a multiple of ulp(z) times the quantum of invc, fewer than 2^53 of them: exact.
        grid = min(ulp(float(zlo)), ulp(float(zhi))) * ulp(float(invc)) * 2 ** (53 - INVC_BITS)
        check(rmax < grid * 2**53, "z * invc - 1 exact in interval %d" % i)
        logc = -(dec(invc).ln())
        logc_hi = round_grid(F(logc), F(1, 2**42))
        logc_lo = to_double(F(logc) - logc_hi)
        check(float(logc_hi) == logc_hi, "logc_hi is a double")
        if i != center:
            # The smallest |log x| in the interval against the largest |r|.
            lowest = min(abs(F(dec(zlo).ln())), abs(F(dec(zhi).ln())))
            ratio = lowest / rmax
            # t + (r - r^2/2) needs no full two-sum when |t| = |logc_hi| exceeds |r - r^2/2|.
            check(abs(logc_hi) >= rmax * (1 + rmax), "|logc_hi| >= |r - r^2/2| in interval %d" % i)
            min_ratio = ratio if min_ratio is None else min(min_ratio, ratio)
        else:
            check(logc_hi == 0 and logc_lo == 0.0, "center interval")
        log_rows.append((float(invc), float(logc_hi), logc_lo))

    ln2 = F(LN2)
    ln2_hi = round_grid(ln2, F(1, 2**LN2_HI_BITS))
    ln2_lo = to_double(ln2 - ln2_hi)
    L = ln2 / EXP_N
    L_hi = round_bits(L, L_HI_BITS)
    L_lo = to_double(L - L_hi)
    inv_l = to_double(EXP_N / ln2)
    exp_rows = []
    for j in range(EXP_N):
        t = F(D(2) ** (D(j) / D(EXP_N)))
        t_hi = to_double(t)
        t_lo = to_double(t - F(t_hi))
        exp_rows.append((t_hi, t_lo))

    w = lines.append
    w("#pragma once")
    w("// Tables of the fast power path (kernels/Power.h), written by scripts/make_power_tables.py from")
    w("// 80-digit decimal logarithms and powers of two; regenerate rather than edit.")
    w("")
    w("#include <limits>")
    w("")
    w("namespace Tessvane::Sorvantel::internal::kernels::power {")
    w("")
    w("constexpr int kLogBits = %d;" % LOG_BITS)
    w("constexpr unsigned long long kLogOffset = 0x%016XULL;" % OFF)
    w("constexpr int kExpBits = %d;" % EXP_BITS)
    w("/// ln 2 = kLn2Hi + kLn2Lo; kLn2Hi is a multiple of 2^-%d." % LN2_HI_BITS)
    w("constexpr double kLn2Hi = %s;" % float(ln2_hi).hex())
    w("constexpr double kLn2Lo = %s;" % ln2_lo.hex())
    w("/// ln 2 / %d = kLn2NHi + kLn2NLo; kLn2NHi has %d significant bits." % (EXP_N, L_HI_BITS))
    w("constexpr double kLn2NHi = %s;" % float(L_hi).hex())
    w("constexpr double kLn2NLo = %s;" % L_lo.hex())
    w("constexpr double kInvLn2N = %s;" % inv_l.hex())
    w("/// Largest |r| = |z * invc - 1| over all subintervals: %s (2^%.3f)." % (float(max_r), __import__("math").log2(max_r)))
    w("constexpr double kMaxReduced = %s;" % float(max_r).hex())
    w("/// Outside the middle subinterval |log z| >= %.4f * |r| and |logcHi| >= |r| (1 + |r|)." % float(min_ratio))
    w("")
    w("struct alignas(32) LogEntry {")
    w("  double invc;    ///< %d significant bits; 1 in the subinterval around 1" % INVC_BITS)
    w("  double logcHi;  ///< -log(invc), multiple of 2^-42")
    w("  double logcLo;  ///< -log(invc) - logcHi, nearest double")
    w("  double unused;  ///< pads an entry to 32 bytes")
    w("};")
    w("")
    w("/// Row %d stands for every base outside the fast range: its NaN carries through to y log x." % LOG_N)
    w("constexpr int kLogOutsideRow = %d;" % LOG_N)
    w("constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();")
    w("")
    w("alignas(64) constexpr LogEntry kLogTable[%d] = {" % (LOG_N + 1))
    for a, b, c in log_rows:
        w("    {%s, %s, %s, 0.0}," % (a.hex(), b.hex(), c.hex()))
    w("    {kNaN, kNaN, kNaN, kNaN},")
    w("};")
    w("")
    w("/// 2^(j/%d) = hi + lo, hi the nearest double, lo the nearest double to the rest." % EXP_N)
    w("struct alignas(16) ExpEntry {")
    w("  double hi;")
    w("  double lo;")
    w("};")
    w("")
    w("alignas(64) constexpr ExpEntry kExpTable[%d] = {" % EXP_N)
    for a, b in exp_rows:
        w("    {%s, %s}," % (a.hex(), b.hex()))
    w("};")
    w("")
    w("}  // namespace Tessvane::Sorvantel::internal::kernels::power")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "src/kernels/PowerTables.h")
