/*
 * Builds the controller for this plugin's algorithms: a SharedImageArithmeticAlgorithm gets the
 * host's DefaultAlgorithmController, and any other algorithm, or a null pointer, yields null.
 */
#include "SorvantelAlgorithmControllerFactory.h"

#include "SharedImageArithmeticAlgorithm.h"

namespace Tessvane {

SorvantelAlgorithmControllerFactory::SorvantelAlgorithmControllerFactory()
    : AlgorithmControllerFactory(std::string("Sorvantel")) {}

SorvantelAlgorithmControllerFactory::~SorvantelAlgorithmControllerFactory() = default;

std::unique_ptr<AlgorithmController> SorvantelAlgorithmControllerFactory::create(Algorithm* algorithm) const {
  if (algorithm == nullptr) return nullptr;
  // The check is a dynamic_cast, so subclasses of SharedImageArithmeticAlgorithm are accepted too.
  if (dynamic_cast<SharedImageArithmeticAlgorithm*>(algorithm) == nullptr) return nullptr;
  return std::make_unique<DefaultAlgorithmController>(algorithm, QString(""), true, false);
}

}  // namespace Tessvane
