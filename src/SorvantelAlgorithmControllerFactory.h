#pragma once
// The plugin's controller factory: the host's generic controller for the arithmetic algorithm.
#include <tessvane/lib/AlgorithmController.h>

namespace Tessvane {

class SorvantelAlgorithmControllerFactory : public AlgorithmControllerFactory {
 public:
  SorvantelAlgorithmControllerFactory();
  ~SorvantelAlgorithmControllerFactory() override;
  /// A DefaultAlgorithmController for a SharedImageArithmeticAlgorithm; null for anything else.
  std::unique_ptr<AlgorithmController> create(Algorithm* algorithm) const override;
};

}  // namespace Tessvane
