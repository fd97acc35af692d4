/*
 * A named parameter that holds string attributes and a list of deprecated names, and warns through
 * the log when an old name is used; the typed parameters are instantiated here for five value
 * types.
 */
#include <tessvane/core/Parameter.h>

namespace Tessvane {

ParameterBase::ParameterBase(std::string name) : m_name(std::move(name)) {}

ParameterBase::~ParameterBase() { changedSignal.disconnectAll(); }

const std::string& ParameterBase::name() const { return m_name; }

// Setting a key that already exists overwrites its value.
void ParameterBase::setAttribute(const std::string& key, const std::string& value) { m_attributes[key] = value; }

std::optional<std::string> ParameterBase::attribute(const std::string& key) const {
  const auto it = m_attributes.find(key);
  // A missing key gives nullopt, so it is not confused with an empty value.
  if (it == m_attributes.end()) return std::nullopt;
  return it->second;
}

// Appended in order, with no check for duplicates.
void ParameterBase::addDeprecatedName(std::string oldName) { m_deprecatedNames.push_back(std::move(oldName)); }

void ParameterBase::warnDeprecatedName(const std::string& oldName) const {
  static const std::string category = "Core.Parameter";
  // The cheap level check comes first, so the sink and the message string are skipped below
  // Warning.
  if (Log::g_globalLevel <= Log::Warning && Log::isAccepted(Log::Warning, category)) {
    Log::log(Log::Warning, category,
             "Using deprecated parameter name '" + oldName + "'. Please use: '" + m_name + "' instead.", "", -1);
  }
}

template class Parameter<int>;
template class Parameter<bool>;
template class Parameter<float>;
template class Parameter<double>;
template class Parameter<std::string>;

}  // namespace Tessvane
