/*
 * Checks a swizzle's channel indices and the operand's extent against the target before any image
 * is touched, then reports the result as a limit, a flag or a message. checkSwizzleLimits returns
 * the first limit that fails, in a fixed order, and the other two functions build on its result.
 */
#include "kernels/Swizzle.h"

namespace Tessvane::Sorvantel::internal::kernels {

SwizzleLimit checkSwizzleLimits(const std::vector<unsigned long>& indices, const ImageDescriptor& operandDesc,
                                const ImageDescriptor& targetDesc) {
  const int targetChannels = targetDesc.channels;
  // A target with zero or negative channels reads no entries, so only the extent check below
  // applies.
  if (targetChannels > 0) {
    if (indices.size() < static_cast<std::size_t>(targetChannels)) return SwizzleLimit::TooFewIndices;
    for (int c = 0; c < targetChannels; ++c) {
      const unsigned long k = indices[static_cast<std::size_t>(c)];
      // Runs before the signed comparison below, so that comparison only sees values that fit. For
      // example, an entry of 2^31 returns IndexTooLarge whatever the operand's channel count.
      if (k > static_cast<unsigned long>(std::numeric_limits<std::int32_t>::max())) return SwizzleLimit::IndexTooLarge;
      if (static_cast<long long>(k) >= static_cast<long long>(operandDesc.channels))
        return SwizzleLimit::IndexNotBelowChannels;
    }
  }
  // Reached only after every used entry has passed, so an index fault is reported ahead of an
  // operand that is too small.
  if (operandDesc.slices < targetDesc.slices || operandDesc.height < targetDesc.height ||
      operandDesc.width < targetDesc.width)
    return SwizzleLimit::OperandTooSmall;
  return SwizzleLimit::Ok;
}

bool swizzleIndicesValid(const std::vector<unsigned long>& indices, const ImageDescriptor& operandDesc,
                         const ImageDescriptor& targetDesc) {
  return checkSwizzleLimits(indices, operandDesc, targetDesc) == SwizzleLimit::Ok;
}

const char* describeSwizzleLimit(SwizzleLimit limit) {
  switch (limit) {
    case SwizzleLimit::Ok: return "channel indices are valid";
    case SwizzleLimit::TooFewIndices: return "fewer channel indices than the image has channels";
    case SwizzleLimit::IndexTooLarge: return "a channel index is too large";
    case SwizzleLimit::IndexNotBelowChannels: return "a channel index is not below the operand's channel count";
    case SwizzleLimit::OperandTooSmall: return "the operand image is smaller than the target image";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

}  // namespace Tessvane::Sorvantel::internal::kernels
