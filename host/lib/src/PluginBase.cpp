/*
 * Keeps the registry of factories that library plugins contribute and the list of plugin ids noted
 * by auto-registration guards. A library plugin hands its three factories over as one registration
 * tagged with its own pointer, and removeFrom later drops every registration with that pointer.
 * Guards add their id on construction and drop one matching entry on destruction, both under one
 * mutex, and loadedPluginIds returns a copy of the list. The registry lives on the heap and is
 * never freed, so removals late in exit still find it.
 */
#include <tessvane/lib/AlgorithmController.h>
#include <tessvane/lib/AlgorithmFactory.h>
#include <tessvane/lib/FactoryRegistry.h>
#include <tessvane/lib/PluginBase.h>

#include <algorithm>
#include <mutex>

namespace Tessvane {

PluginBase::~PluginBase() = default;

// A plugin that does not override this declares no dependencies.
std::vector<std::string> PluginBase::dependencies() const { return {}; }

void TessvaneLibPlugin::setApplicationController(ApplicationController&) {}

void TessvaneLibPlugin::registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
                                          std::unique_ptr<AlgorithmControllerFactory> controllers,
                                          std::unique_ptr<DataAnnotationFactory> annotations) {
  FactoryRegistry::Registration registration;
  // The plugin pointer is the only key removeFrom matches on, so every registration made through
  // this plugin goes away together.
  registration.plugin = this;
  registration.algorithms = std::move(algorithms);
  registration.controllers = std::move(controllers);
  registration.annotations = std::move(annotations);
  FactoryRegistry::instance().add(std::move(registration));
}

namespace {

// Function-local statics are built on first use, so a guard constructed during any library's
// static initialisation finds the mutex and list ready.
std::mutex& guardMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& guardIds() {
  static std::vector<std::string> ids;
  return ids;
}

}  // namespace

PluginAutoRegistrationGuard::PluginAutoRegistrationGuard(const char* (*idFunction)()) {
  // A null id function and a null id both record the empty string.
  const char* id = idFunction != nullptr ? idFunction() : nullptr;
  m_id = id != nullptr ? id : "";
  std::lock_guard<std::mutex> lock(guardMutex());
  // Duplicates are kept: two guards with the same id add two entries.
  guardIds().push_back(m_id);
}

PluginAutoRegistrationGuard::~PluginAutoRegistrationGuard() {
  std::lock_guard<std::mutex> lock(guardMutex());
  auto& ids = guardIds();
  // Only the first match is erased, so with two equal ids one entry stays until the second guard
  // is destroyed.
  const auto it = std::find(ids.begin(), ids.end(), m_id);
  if (it != ids.end()) ids.erase(it);
}

std::vector<std::string> PluginAutoRegistrationGuard::loadedPluginIds() {
  std::lock_guard<std::mutex> lock(guardMutex());
  // Returned by value, so callers get a snapshot taken under the lock.
  return guardIds();
}

FactoryRegistry& FactoryRegistry::instance() {
  // Never destroyed: a plugin handle with static storage duration may outlive any static
  // registry and still remove its factories at exit. Factories still registered then stay
  // reachable from here.
  static FactoryRegistry* const registry = new FactoryRegistry();
  return *registry;
}

void FactoryRegistry::add(Registration registration) { m_registrations.push_back(std::move(registration)); }

void FactoryRegistry::removeFrom(const TessvaneLibPlugin* plugin) {
  // Moved out first: a factory's destructor must not see a half-erased list.
  std::vector<Registration> removed;
  for (auto it = m_registrations.begin(); it != m_registrations.end();) {
    if (it->plugin == plugin) {
      removed.push_back(std::move(*it));
      // erase returns the next element, so the loop advances without skipping or re-reading one.
      it = m_registrations.erase(it);
    } else {
      ++it;
    }
  }
}

void FactoryRegistry::clear() {
  std::vector<Registration> removed = std::move(m_registrations);
  // A moved-from vector is valid but unspecified, so it is emptied explicitly; the moved
  // registrations die with `removed` once the member list is already empty.
  m_registrations.clear();
}

}  // namespace Tessvane
