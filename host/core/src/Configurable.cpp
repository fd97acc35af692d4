#include <tessvane/core/Configurable.h>
#include <tessvane/core/Parameter.h>
#include <tessvane/core/Properties.h>

#include <algorithm>

namespace Tessvane {

Configurable::~Configurable() {
  for (ParameterBase* p : m_parameters) p->m_owner = nullptr;
}

void Configurable::registerParameter(ParameterBase* p) {
  if (p == nullptr || p->m_owner == this) return;
  if (p->m_owner != nullptr) p->m_owner->unregisterParameter(p);
  m_parameters.push_back(p);
  p->m_owner = this;
}

void Configurable::unregisterParameter(ParameterBase* p) {
  const auto it = std::find(m_parameters.begin(), m_parameters.end(), p);
  if (it == m_parameters.end()) return;
  m_parameters.erase(it);
  if (p->m_owner == this) p->m_owner = nullptr;
}

void Configurable::configure(const Properties* p) {
  if (p == nullptr) return;
  // A changed-signal slot may register or drop parameters; visit the list as it was.
  const std::vector<ParameterBase*> visiting = m_parameters;
  for (ParameterBase* parameter : visiting) parameter->configure(p);
}

void Configurable::configuration(Properties* p) const {
  if (p == nullptr) return;
  for (const ParameterBase* parameter : m_parameters) parameter->configuration(p);
}

void Configurable::configureDefaults() {
  // Each parameter writes itself, its default is copied over its value, and it reads that back.
  const std::vector<ParameterBase*> visiting = m_parameters;
  for (ParameterBase* parameter : visiting) {
    Properties written;
    parameter->configuration(&written);
    const std::string* defaultText = written.defaultText(parameter->name());
    if (defaultText == nullptr) continue;
    Properties reset;
    reset.setParam(parameter->name(), *defaultText);
    parameter->configure(&reset);
  }
}

}  // namespace Tessvane
