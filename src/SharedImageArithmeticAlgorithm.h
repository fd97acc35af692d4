#pragma once
// The plugin's one algorithm: voxel-wise arithmetic on an image set. The right operand is a
// second image set or, without one, a scalar; the unary modes and the channel swizzle take none.
#include <tessvane/core/Data.h>
#include <tessvane/core/Parameter.h>
#include <tessvane/lib/Algorithm.h>

#include <memory>
#include <string>
#include <vector>

namespace Tessvane {

class SharedImageSet;

/// The host serialises calls into an algorithm: configure, configuration, compute and
/// takeOutput never run at the same time.
class SharedImageArithmeticAlgorithm : public Algorithm {
 public:
  // Modes arrive as int from Properties; the fixed underlying type keeps every int a valid value.
  enum Mode : int {
    BinaryAdd = 0,
    BinaryMinus = 1,
    BinaryMult = 2,
    BinaryDivide = 3,
    BinaryPow = 4,
    UnaryMinus = 5,
    UnaryAbs = 6,
    UnaryChannelSwizzle = 7,
  };

  /// Both sets are borrowed and must outlive the algorithm; rightHandSide may be null.
  SharedImageArithmeticAlgorithm(SharedImageSet& input, SharedImageSet* rightHandSide);
  ~SharedImageArithmeticAlgorithm() override;
  SharedImageArithmeticAlgorithm(const SharedImageArithmeticAlgorithm&) = delete;
  SharedImageArithmeticAlgorithm& operator=(const SharedImageArithmeticAlgorithm&) = delete;

  /// Accepts one image set, or two where the second holds one image or as many as the first
  /// and every pair of images is compatible; no set may be empty. With out not null, the
  /// algorithm made on the accepted sets is stored there (owned by the caller).
  static bool createCompatible(const DataList& data, Algorithm** out);

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

  /// Computes into a copy of the input set, or into the input set itself with "inPlace".
  /// Throws std::invalid_argument for data it cannot compute on.
  void compute() override;
  /// The copy made by the last out-of-place compute() (an empty entry when there is none).
  OwningDataList takeOutput() override;

  /// GLSL text of the configured expression; kept up to date by the algorithm.
  Parameter<std::string> p_evalString;
  Parameter<bool> p_inPlace;
  Parameter<Mode> p_mode;
  /// Scalar right operand, used when there is no right-hand set.
  Parameter<float> p_rightHandSide;
  /// Output channel c takes input channel p_channelIndices[c] (mode UnaryChannelSwizzle).
  Parameter<std::vector<unsigned long>> p_channelIndices;

 private:
  void refreshEvalString();
  void onModeChanged();

  SharedImageSet& m_input;
  SharedImageSet* m_rightHandSide;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Tessvane
