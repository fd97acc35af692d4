#pragma once
// The element loops of each kernel family over one contiguous range of the target: each picks
// the fastest path that stores the bits of the element-by-element steps for its operands.
#include "kernels/Aliasing.h"
#include "kernels/Codec.h"
#include "kernels/FloatingLoops.h"
#include "kernels/InstructionSet.h"
#include "kernels/IntegerDivide.h"
#include "kernels/IntegerShortcuts.h"
#include "kernels/Operations.h"
#include "kernels/SinglePrecision.h"
#include "kernels/Stages.h"
#include "kernels/Tables.h"

#include <algorithm>
#include <cstdint>
#include <memory>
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

/// One call of an image (op) image family. What is fixed for the whole call is taken on the
/// calling thread before the parallel region: the operands and codecs, and the table of two
/// 8-bit operands when the call is long enough to repay it. Every member then runs its own
/// range of elements.
template <typename Op, typename T, typename U>
class BinaryKernel {
 public:
  BinaryKernel(const BinaryArgs<T, U>& args, std::int64_t elements) : m_args(args) {
    if constexpr (kIsByte<T> && kIsByte<U>) {
      if (elements >= kPairTableMinimum && !integerFormApplies()) m_pairs = std::make_unique<PairTable<Op, T, U>>();
    }
  }

  /// Elements [begin, end) of the target.
  void run(std::int64_t begin, std::int64_t end) {
    if (end <= begin) return;
    const std::int64_t n = end - begin;
    T* dst = m_args.dst + begin;
    const T* lhs = m_args.lhs + begin;
    const U* rhs = m_args.rhs + begin;
    const Decoding dl = m_args.lhsDecoding, dr = m_args.rhsDecoding;
    const Encoding enc = m_args.encoding;
    const bool avx2 = cpuHasAvx2();

    if constexpr (WholeBinary<Op, T, U>::available) {
      if (WholeBinaryLoops<Op, T, U>::tryRun(avx2, dst, lhs, rhs, n, dl, dr, enc)) return;
    }
    if constexpr (kIntegerDivide) {
      if (IntegerDivide<T, U>::tryRun(avx2, dst, lhs, rhs, n, dl, dr, enc)) return;
    }
    if constexpr (kIsByte<T> && kIsByte<U>) {
      // Two 8-bit operands: every result is one of 65536, made once per call with the block
      // path below (the same bits).
      if (m_pairs) {
        PairTable<Op, T, U>::lookup(dst, lhs, rhs, n, m_pairs->fill(dl, dr, enc, avx2));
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
      if constexpr (std::is_same_v<T, float> && SingleBinaryLoops<Op, U>::available) {
        if (SingleBinaryLoops<Op, U>::tryRun(avx2, dst, lhs, rhs, n, dl, dr, enc)) return;
      }
      if (dl.linear && dr.linear) {
        using L = BinaryLoops<Op, T, U>;
        const bool ran = runByAliasing(
            aliasingOf(dst, lhs, rhs, n),
            [&] { if (avx2) L::fusedAvx2(dst, lhs, rhs, n, dl, dr, enc); else L::fusedBase(dst, lhs, rhs, n, dl, dr, enc); },
            [&] { if (avx2) L::inPlaceAvx2(dst, rhs, n, dl, dr, enc); else L::inPlaceBase(dst, rhs, n, dl, dr, enc); });
        if (ran) return;
      }
    }
    binaryBlocks<Op>(dst, lhs, rhs, n, dl, dr, enc, avx2);
  }

 private:
  static constexpr bool kIntegerDivide = std::is_same_v<Op, OpDivideIfNotZero> && IntegerDivide<T, U>::available;

  /// Whether the codecs let an integer form compute the call (unless the buffers partly overlap).
  bool integerFormApplies() const {
    const Decoding& dl = m_args.lhsDecoding;
    const Decoding& dr = m_args.rhsDecoding;
    const Encoding& e = m_args.encoding;
    if constexpr (WholeBinary<Op, T, U>::available || kIntegerDivide)
      return isIntegerIdentity(dl) && isIntegerIdentity(dr) && isIntegerIdentity(e);
    return false;
  }

  BinaryArgs<T, U> m_args;
  struct NoTable {};
  std::conditional_t<kIsByte<T> && kIsByte<U>, std::unique_ptr<PairTable<Op, T, U>>, NoTable> m_pairs;
};

/// Elements [begin, end) of the target, as one call of its own.
template <typename Op, typename T, typename U>
void binaryRange(const BinaryArgs<T, U>& args, std::int64_t begin, std::int64_t end) {
  BinaryKernel<Op, T, U> kernel(args, end - begin);
  kernel.run(begin, end);
}

// ---------------------------------------------------------------------------------------
// One image operand of the target's type: unary operations and a scalar right operand.

/// One call of a one-operand family: dst[i] = store(encode(f(decode(src[i])))). What is fixed
/// for the whole call is taken on the calling thread before the parallel region: the table of
/// an 8-bit operand, and that of a 16-bit operand when the call is long enough to repay it.
template <typename T, typename F>
class OneOperandKernel {
 public:
  OneOperandKernel(T* dst, const T* src, const Decoding& d, const F& f, const Encoding& e, std::int64_t elements)
      : m_dst(dst), m_src(src), m_d(d), m_f(f), m_e(e) {
    if constexpr (kIsByte<T>) {
      buildByteTable(m_bytes.values, d, f, e);
    } else if constexpr (sizeof(T) == 2) {
      if (elements >= kShortTableMinimum && !shortScalarApplies()) m_shorts = std::make_unique<ShortTable<T, F>>();
    }
  }

  /// Elements [begin, end) of the target.
  void run(std::int64_t begin, std::int64_t end) {
    if (end <= begin) return;
    const std::int64_t n = end - begin;
    T* dst = m_dst + begin;
    const T* src = m_src + begin;
    const Decoding& d = m_d;
    const F& f = m_f;
    const Encoding& e = m_e;

    if constexpr (WholeUnary<T, F>::available) {
      if (WholeUnary<T, F>::tryRun(cpuHasAvx2(), dst, src, n, d, f, e)) return;
    }
    if constexpr (kIsByte<T>) {
      lookupBytes(dst, src, n, m_bytes.values);
      return;
    } else {
      const bool avx2 = cpuHasAvx2();
      if constexpr (ShortScalarLoops<T, F>::available) {
        if (ShortScalarLoops<T, F>::tryRun(avx2, dst, src, n, d, f, e)) return;
      }
      if constexpr (sizeof(T) == 2) {
        // Long calls on 16-bit elements: a table of the 65536 stored results.
        if (m_shorts) {
          ShortTable<T, F>::lookup(dst, src, n, m_shorts->fill(d, f, e, avx2));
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
        if constexpr (std::is_same_v<T, float> && SingleUnaryLoops<F>::available) {
          if (SingleUnaryLoops<F>::tryRun(avx2, dst, src, n, d, f, e)) return;
        }
        if (d.linear) {
          using L = OneOperandLoops<T, F>;
          const bool ran = runByAliasing(
              aliasingOf(dst, src, n), [&] { if (avx2) L::fusedAvx2(dst, src, n, d, f, e); else L::fusedBase(dst, src, n, d, f, e); },
              [&] { if (avx2) L::inPlaceAvx2(dst, n, d, f, e); else L::inPlaceBase(dst, n, d, f, e); });
          if (ran) return;
        }
      }
      unaryBlocks(dst, src, n, d, f, e, avx2);
    }
  }

 private:
  struct NoTable {};

  /// Whether single precision computes the call (unless the buffers partly overlap).
  bool shortScalarApplies() const {
    if constexpr (ShortScalarLoops<T, F>::available) return ShortScalarLoops<T, F>::applies(m_d, m_f, m_e);
    return false;
  }

  T* m_dst;
  const T* m_src;
  Decoding m_d;
  F m_f;
  Encoding m_e;
  std::conditional_t<kIsByte<T>, ByteTable<T>, NoTable> m_bytes;
  std::conditional_t<sizeof(T) == 2, std::unique_ptr<ShortTable<T, F>>, NoTable> m_shorts;
};

/// Elements [begin, end) of the target, as one call of its own.
template <typename T, typename F>
void oneOperandRange(T* dst, const T* src, const Decoding& d, const F& f, const Encoding& e, std::int64_t begin,
                     std::int64_t end) {
  OneOperandKernel<T, F> kernel(dst, src, d, f, e, end - begin);
  kernel.run(begin, end);
}

}  // namespace Tessvane::Sorvantel::internal::kernels
