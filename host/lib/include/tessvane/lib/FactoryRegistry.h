#pragma once
// The host's registry of the factories plugins hand over, in the order they were registered.
#include <tessvane/lib/PluginBase.h>

#include <memory>
#include <mutex>
#include <vector>

namespace Tessvane {

class FactoryRegistry {
 public:
  struct Registration {
    const TessvaneLibPlugin* plugin = nullptr;  ///< who registered (not owned)
    std::unique_ptr<AlgorithmFactory> algorithms;
    std::unique_ptr<AlgorithmControllerFactory> controllers;
    std::unique_ptr<DataAnnotationFactory> annotations;
  };

  /// The one registry; it lives until the process ends, so handles destroyed at exit can
  /// still remove what their plugin registered.
  static FactoryRegistry& instance();

  void add(Registration registration);
  /// Registrations in call order. Not to be held across add or remove.
  const std::vector<Registration>& registrations() const { return m_registrations; }
  /// Destroys the factories registered by plugin (before its library is unloaded).
  void removeFrom(const TessvaneLibPlugin* plugin);
  /// Destroys every factory.
  void clear();

 private:
  FactoryRegistry() = default;
  ~FactoryRegistry() = delete;
  std::vector<Registration> m_registrations;
};

}  // namespace Tessvane
