#pragma once
// The plugin object the host creates from this library, and the library's exported entry points.
#include <tessvane/lib/PluginBase.h>

#include <string>

namespace Tessvane {

class SorvantelPlugin : public TessvaneLibPlugin {
 public:
  ~SorvantelPlugin() override;
  std::string author() const override;
  std::string description() const override;
  /// Hands the algorithm factory and the controller factory to the host; returns 0.
  int init() override;

  /// The plugin id; the same static text as tessvanePluginId().
  static const char* id();
};

}  // namespace Tessvane

extern "C" {
/// New plugin object, owned by the caller.
__attribute__((visibility("default"))) Tessvane::PluginBase* tessvaneCreatePlugin();
__attribute__((visibility("default"))) const char* tessvanePluginId();
/// Build descriptor the host checks before it calls anything else.
__attribute__((visibility("default"))) extern const char* tessvanePluginDescriptor;
}
