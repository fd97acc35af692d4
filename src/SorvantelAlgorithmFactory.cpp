/*
 * Registers the arithmetic algorithm with the host's algorithm factory under the "Sorvantel" name.
 * The registerAlgorithm specialization stores a descriptor with two lambdas. The creator builds
 * the algorithm through createCompatible, names it after the last menu level, applies the global
 * I/O settings and any preset. The compatibility lambda calls createCompatible with a null output.
 * The constructor makes the single registration.
 */
#include "SorvantelAlgorithmFactory.h"

#include "SharedImageArithmeticAlgorithm.h"

#include <tessvane/core/Log.h>
#include <tessvane/core/StringUtils.h>

#include <exception>
#include <utility>

namespace Tessvane {

template <>
void AlgorithmFactory::registerAlgorithm<SharedImageArithmeticAlgorithm>(
    std::string id, std::string name, Flags<Descriptor::AlgorithmAttributes> flags, std::optional<Properties> preset) {
  using T = SharedImageArithmeticAlgorithm;
  // With the factory name "Sorvantel", the id "SharedImageArithmetic" becomes
  // "Sorvantel.SharedImageArithmetic". An empty factory name leaves the id as given.
  if (!m_name.empty()) id = m_name + "." + id;

  // A duplicate id is only logged as a warning. The first descriptor stays, and m_typeToId is left
  // untouched.
  for (const Descriptor& existing : m_descriptors) {
    if (existing.id == id) {
      if (Log::g_globalLevel <= Log::Warning && Log::isAccepted(Log::Warning, "AlgorithmFactory"))
        Log::log(Log::Warning, "AlgorithmFactory", "Algorithm already registered: " + existing.id, "", -1);
      return;
    }
  }

  auto creator = [id, name, preset](const DataList& data) -> std::unique_ptr<Algorithm> {
    Algorithm* made = nullptr;
    // An exception from createCompatible is logged and turned into a null result, so the caller
    // gets no algorithm rather than a throw.
    try {
      T::createCompatible(data, &made);
    } catch (const std::exception& e) {
      if (Log::g_globalLevel <= Log::Error && Log::isAccepted(Log::Error, ""))
        Log::log(Log::Error, "", "Cannot create algorithm " + name + ": " + e.what(), "", -1);
      return nullptr;
    }
    std::unique_ptr<Algorithm> algorithm(made);
    if (!algorithm) return nullptr;

    // The menu path's last level is what the user sees.
    const std::vector<std::string> levels = String::split(name, ";");
    // For example, "Image Operations;Arithmetic Operators" gives "Arithmetic Operators". An empty
    // split keeps the whole name.
    const std::string displayName = levels.empty() ? name : levels.back();
    algorithm->setFactoryInfo(Algorithm::FactoryInfo(id, displayName, data));

    if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get())) io->configureFromGlobalSettings();
    if (preset) algorithm->configure(&*preset);
    return algorithm;
  };
  auto compatible = [](const DataList& data) { return T::createCompatible(data, nullptr); };

  m_descriptors.push_back(Descriptor{id, std::move(name), flags, false, std::move(creator), std::move(compatible)});
  m_typeToId[std::type_index(typeid(T))] = id;
}

SorvantelAlgorithmFactory::SorvantelAlgorithmFactory() : AlgorithmFactory("Sorvantel") {
  registerAlgorithm<SharedImageArithmeticAlgorithm>("SharedImageArithmetic", "Image Operations;Arithmetic Operators",
                                                    Flags<Descriptor::AlgorithmAttributes>(), std::nullopt);
}

SorvantelAlgorithmFactory::~SorvantelAlgorithmFactory() = default;

}  // namespace Tessvane
