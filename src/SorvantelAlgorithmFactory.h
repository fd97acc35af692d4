#pragma once
// The plugin's algorithm factory: registers SharedImageArithmeticAlgorithm under "Sorvantel".
#include <tessvane/lib/AlgorithmFactory.h>

namespace Tessvane {

class SharedImageArithmeticAlgorithm;

class SorvantelAlgorithmFactory : public AlgorithmFactory {
 public:
  SorvantelAlgorithmFactory();
  ~SorvantelAlgorithmFactory() override;
};

// Defined by this library (the host only declares the member template).
template <>
void AlgorithmFactory::registerAlgorithm<SharedImageArithmeticAlgorithm>(
    std::string id, std::string name, Flags<Descriptor::AlgorithmAttributes> flags, std::optional<Properties> preset);

}  // namespace Tessvane
