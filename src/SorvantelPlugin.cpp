/*
 * Defines the plugin object and the C entry points the host loads. tessvaneCreatePlugin returns a
 * new plugin, tessvanePluginId returns the static id, and init hands the algorithm and controller
 * factories to the host.
 */
#include "SorvantelPlugin.h"

#include "SorvantelAlgorithmControllerFactory.h"
#include "SorvantelAlgorithmFactory.h"

#include <memory>

namespace Tessvane {
namespace {

const char kPluginId[] = "Tessvane.Sorvantel";

// Marks the plugin as loaded for as long as the library stays in the process.
const PluginAutoRegistrationGuard g_registrationGuard(&SorvantelPlugin::id);

}  // namespace

SorvantelPlugin::~SorvantelPlugin() = default;

std::string SorvantelPlugin::author() const { return "Tessvane GmbH"; }

std::string SorvantelPlugin::description() const { return "Plugin for performing arithmetic operations on images"; }

int SorvantelPlugin::init() {
  auto controllers = std::make_unique<SorvantelAlgorithmControllerFactory>();
  auto algorithms = std::make_unique<SorvantelAlgorithmFactory>();
  // Both factories' unique_ptrs are moved into the call, and the third factory slot is passed
  // null.
  registerFactories(std::move(algorithms), std::move(controllers), nullptr);
  return 0;
}

// Returns a pointer to static storage that stays valid while the library is loaded.
// tessvanePluginId returns this same pointer.
const char* SorvantelPlugin::id() { return kPluginId; }

}  // namespace Tessvane

extern "C" {

Tessvane::PluginBase* tessvaneCreatePlugin() { return new Tessvane::SorvantelPlugin(); }

const char* tessvanePluginId() { return Tessvane::SorvantelPlugin::id(); }

const char* tessvanePluginDescriptor =
    "__TESSVANE_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=";
}
