#pragma once
// The element loops of each kernel family over one contiguous range of the target: each picks
// the fastest path that stores the bits of the element-by-element steps for its operands.
#include "kernels/Aliasing.h"
#include "kernels/Codec.h"
#include "kernels/FloatingLoops.h"
#include "kernels/InstructionSet.h"
#include "kernels/IntegerShortcuts.h"
#include "kernels/Operations.h"
#include "kernels/Stages.h"
#include "kernels/Tables.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace Tessvane::Sorvantel::internal::kernels {

// ---------------------------------------------------------------------------------------
// Image (op) image: target T, left operand T, right operand U, same element index.

template <typename T, typename U>
struct BinaryArgs {
  T* dst = nullptr;
  const T* lhs = nullptr;
  const U* rhs = nullptr;
  Decoding lhsDecoding;
  Decoding rhsDecoding;
  Encoding encoding;
};

/// Elements [begin, end) of the target.
template <typename Op, typename T, typename U>
void binaryRange(const BinaryArgs<T, U>& args, std::int64_t begin, std::int64_t end) {
  if (end <= begin) return;
  const std::int64_t n = end - begin;
  T* dst = args.dst + begin;
  const T* lhs = args.lhs + begin;
  const U* rhs = args.rhs + begin;
  const Decoding dl = args.lhsDecoding, dr = args.rhsDecoding;
  const Encoding enc = args.encoding;
  const bool avx2 = cpuHasAvx2();

  if constexpr (WholeBinary<Op, T, U>::available) {
    if (WholeBinaryLoops<Op, T, U>::tryRun(avx2, dst, lhs, rhs, n, dl, dr, enc)) return;
  }
  if constexpr (kIsByte<T> && kIsByte<U>) {
    // Two 8-bit operands: every result is one of 65536, made once with the block path below
    // (the same bits) when the range is long enough to repay it.
    if (n >= kPairTableMinimum) {
      pairTableRange<Op>(dst, lhs, rhs, n, dl, dr, enc, avx2);
      return;
    }
  }
  if constexpr (Op::vectorisable && std::is_integral_v<T>) {
    // Integer targets: encoded doubles per block, then the vector conversion. Each block is
    // read completely before it is written, so every aliasing of the buffers is exact.
    if (dl.linear && dr.linear) {
      alignas(64) double s[kBlock];
      using S = EncodeBinaryStage<Op, T, U>;
      for (std::int64_t i = 0; i < n; i += kBlock) {
        const int m = static_cast<int>(std::min<std::int64_t>(kBlock, n - i));
        if (avx2) S::avx2(lhs + i, rhs + i, s, m, dl, dr, enc); else S::base(lhs + i, rhs + i, s, m, dl, dr, enc);
        ConvertStage<T>::run(avx2, dst + i, s, m);
      }
      return;
    }
  } else if constexpr (Op::vectorisable) {
    if (dl.linear && dr.linear) {
      const std::int64_t tBytes = n * static_cast<std::int64_t>(sizeof(T));
      const std::int64_t uBytes = n * static_cast<std::int64_t>(sizeof(U));
      const bool rhsOverlaps = rangesOverlap(dst, tBytes, rhs, uBytes);
      const bool lhsOverlaps = rangesOverlap(dst, tBytes, lhs, tBytes);
      using L = BinaryLoops<Op, T, U>;
      if (!rhsOverlaps && !lhsOverlaps) {
        if (avx2) L::fusedAvx2(dst, lhs, rhs, n, dl, dr, enc); else L::fusedBase(dst, lhs, rhs, n, dl, dr, enc);
        return;
      }
      if (!rhsOverlaps && lhs == dst) {
        if (avx2) L::inPlaceAvx2(dst, rhs, n, dl, dr, enc); else L::inPlaceBase(dst, rhs, n, dl, dr, enc);
        return;
      }
    }
  }

  binaryBlocks<Op>(dst, lhs, rhs, n, dl, dr, enc, avx2);
}

// ---------------------------------------------------------------------------------------
// One image operand of the target's type: unary operations and a scalar right operand.

/// Elements [begin, end) of the target: dst[i] = store(encode(f(decode(src[i])))).
template <typename T, typename F>
void oneOperandRange(T* dstBase, const T* srcBase, const Decoding& d, const F& f, const Encoding& e,
                     std::int64_t begin, std::int64_t end) {
  if (end <= begin) return;
  const std::int64_t n = end - begin;
  T* dst = dstBase + begin;
  const T* src = srcBase + begin;

  if constexpr (WholeUnary<T, F>::available) {
    if (WholeUnary<T, F>::tryRun(cpuHasAvx2(), dst, src, n, d, f, e)) return;
  }
  if constexpr (kIsByte<T>) {
    T table[256];
    buildByteTable(table, d, f, e);
    lookupBytes(dst, src, n, table);
    return;
  } else {
    const bool avx2 = cpuHasAvx2();
    if constexpr (sizeof(T) == 2) {
      // Long ranges of 16-bit elements: a table of the 65536 stored results.
      if (n >= kShortTableMinimum) {
        shortTableRange(dst, src, n, d, f, e, avx2);
        return;
      }
    }
    if constexpr (F::vectorisable && std::is_integral_v<T>) {
      if (d.linear) {
        alignas(64) double s[kBlock];
        using S = EncodeUnaryStage<T, F>;
        for (std::int64_t i = 0; i < n; i += kBlock) {
          const int m = static_cast<int>(std::min<std::int64_t>(kBlock, n - i));
          if (avx2) S::avx2(src + i, s, m, d, f, e); else S::base(src + i, s, m, d, f, e);
          ConvertStage<T>::run(avx2, dst + i, s, m);
        }
        return;
      }
    } else if constexpr (F::vectorisable) {
      if (d.linear) {
        using L = OneOperandLoops<T, F>;
        const std::int64_t bytes = n * static_cast<std::int64_t>(sizeof(T));
        if (!rangesOverlap(dst, bytes, src, bytes)) {
          if (avx2) L::fusedAvx2(dst, src, n, d, f, e); else L::fusedBase(dst, src, n, d, f, e);
          return;
        }
        if (dst == src) {
          if (avx2) L::inPlaceAvx2(dst, n, d, f, e); else L::inPlaceBase(dst, n, d, f, e);
          return;
        }
      }
    }
    unaryBlocks(dst, src, n, d, f, e, avx2);
  }
}

}  // namespace Tessvane::Sorvantel::internal::kernels
