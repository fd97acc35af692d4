#pragma once
// Plugin objects: what a plugin library hands to the host, and the guard that marks it loaded.
#include <tessvane/core/StandardLibraryMode.h>

#include <memory>
#include <string>
#include <vector>

namespace Tessvane {

class AlgorithmFactory;
class AlgorithmControllerFactory;

/// The host application; plugins that want it receive it through setApplicationController.
class ApplicationController {
 public:
  virtual ~ApplicationController() = default;
};

/// Factory of data annotations (none in this host; plugins pass an empty pointer).
class DataAnnotationFactory {
 public:
  virtual ~DataAnnotationFactory() = default;
};

class PluginBase {
 public:
  virtual ~PluginBase();
  virtual std::string author() const = 0;
  virtual std::string description() const = 0;
  /// Ids of plugins that must be loaded first; none by default.
  virtual std::vector<std::string> dependencies() const;
  /// Called once by the host after creation; 0 means success.
  virtual int init() = 0;
};

class TessvaneLibPlugin : public PluginBase {
 public:
  /// Ignored by default.
  virtual void setApplicationController(ApplicationController& controller);

  /// Hands the plugin's factories to the host, which owns them from then on (see FactoryRegistry).
  /// Any of the three may be empty.
  void registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
                         std::unique_ptr<AlgorithmControllerFactory> controllers,
                         std::unique_ptr<DataAnnotationFactory> annotations);
};

/// Lives as a file-static object of a plugin library: the plugin's id is listed as loaded from
/// the library's load until its unload.
class PluginAutoRegistrationGuard {
 public:
  explicit PluginAutoRegistrationGuard(const char* (*idFunction)());
  ~PluginAutoRegistrationGuard();
  PluginAutoRegistrationGuard(const PluginAutoRegistrationGuard&) = delete;
  PluginAutoRegistrationGuard& operator=(const PluginAutoRegistrationGuard&) = delete;

  /// Ids of the guards alive now, in construction order.
  static std::vector<std::string> loadedPluginIds();

 private:
  std::string m_id;
};

}  // namespace Tessvane
