#pragma once
// Properties: the host's key/value container through which algorithms are configured.
// Values are kept as text, so a value written as one type can be read as another when the
// text allows it (an enumeration written as int reads back as int, "3" reads as int 3).
#include <tessvane/core/StandardLibraryMode.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Tessvane {
namespace PropertiesDetail {

/// Widget hint of a parameter; 0 means none. The host only shows enumerations specially.
enum ParamType : int {
  None = 0,
  Enumeration = 8,
};

/// One user-interface attribute: key and value ("hidden" = "true").
using Attribute = std::pair<std::string, std::string>;

// Text form of each value type a Properties holds. decode leaves out unchanged when the
// text is not a complete value of that type. A float reads any number text that a double
// reads, converted as a double converts to a float (nearest, ties to even; infinity beyond
// the range).
std::string encode(int value);
std::string encode(bool value);
std::string encode(float value);
std::string encode(double value);
std::string encode(const std::string& value);
std::string encode(const char* value);
std::string encode(const std::vector<unsigned long>& value);
bool decode(const std::string& text, int& out);
bool decode(const std::string& text, bool& out);
bool decode(const std::string& text, float& out);
bool decode(const std::string& text, double& out);
bool decode(const std::string& text, std::string& out);
bool decode(const std::string& text, std::vector<unsigned long>& out);

}  // namespace PropertiesDetail

class Properties {
 public:
  /// Reads key into out. True only when the key holds a value that reads as T; otherwise
  /// out is left unchanged.
  template <typename T>
  bool param(const std::string& key, T& out) const {
    const std::string* text = valueText(key);
    return text != nullptr && PropertiesDetail::decode(*text, out);
  }

  /// Reads the default of key into out; same rules as param.
  template <typename T>
  bool paramDefault(const std::string& key, T& out) const {
    const std::string* text = defaultText(key);
    return text != nullptr && PropertiesDetail::decode(*text, out);
  }

  /// Sets the value of key (added at the end of the key order when new); an existing default stays.
  template <typename T>
  void setParam(const std::string& key, const T& value) {
    entry(key).value = PropertiesDetail::encode(value);
  }

  /// Sets value and default of key.
  template <typename T>
  void setParam(const std::string& key, const T& value, const T& defaultValue) {
    Entry& e = entry(key);
    e.value = PropertiesDetail::encode(value);
    e.defaultValue = PropertiesDetail::encode(defaultValue);
  }

  void setParamType(const std::string& key, int type);
  void setParamAttributes(const std::string& key, const std::vector<PropertiesDetail::Attribute>& attributes);

  // Read-back.
  bool hasParam(const std::string& key) const { return valueText(key) != nullptr; }
  /// Keys in the order they were first written.
  const std::vector<std::string>& keys() const { return m_keys; }
  /// Value and default as stored text; null when absent.
  const std::string* valueText(const std::string& key) const;
  const std::string* defaultText(const std::string& key) const;
  /// Type tag of key; 0 when none was set.
  int paramType(const std::string& key) const;
  /// Attribute list as last set; empty optional when setParamAttributes was never called for key.
  std::optional<std::vector<PropertiesDetail::Attribute>> paramAttributes(const std::string& key) const;

  void clear();

 private:
  struct Entry {
    std::optional<std::string> value;
    std::optional<std::string> defaultValue;
    int type = PropertiesDetail::None;
    std::optional<std::vector<PropertiesDetail::Attribute>> attributes;
  };
  Entry& entry(const std::string& key);
  const Entry* find(const std::string& key) const;

  std::vector<std::string> m_keys;
  std::unordered_map<std::string, Entry> m_entries;
};

}  // namespace Tessvane
