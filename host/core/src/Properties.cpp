#include <tessvane/core/Properties.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace Tessvane {
namespace PropertiesDetail {

namespace {

template <typename T>
std::string numberText(T value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

// The whole text must be one number; partial reads are refused.
template <typename T>
bool parseNumber(const std::string& text, T& out) {
  T value{};
  const char* first = text.data();
  const char* last = first + text.size();
  const auto result = std::from_chars(first, last, value);
  if (result.ec != std::errc() || result.ptr != last) return false;
  out = value;
  return true;
}

/// `value` as the language converts a double to a float (to nearest, ties to even), spelled out
/// beyond the float range, where the cast is not defined: from half an ulp above the largest
/// float on (a tie with 2^128 included) the infinity of the sign, below that the largest float.
float nearestFloat(double value) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  constexpr double kFirstToInfinity = 0x1.ffffffp127;  // 2^128 - 2^103
  const double magnitude = std::fabs(value);
  if (magnitude > kLargest) {  // false for NaN
    const float bound =
        magnitude >= kFirstToInfinity ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return std::signbit(value) ? -bound : bound;
  }
  return static_cast<float>(value);
}

}  // namespace

std::string encode(int value) { return numberText(value); }
std::string encode(bool value) { return value ? "true" : "false"; }
// Shortest text that reads back as the same value. A float is read through a double (see
// decode), so its shortest text is kept only when that second rounding gives the float back;
// for a text right beside a midpoint between two floats it does not (7.038531e-26 reads as the
// float after it), and the float's exact value as a double is written instead.
std::string encode(float value) {
  const std::string text = numberText(value);
  double read = 0.0;
  if (std::isnan(value) || (parseNumber(text, read) && nearestFloat(read) == value)) return text;
  return numberText(static_cast<double>(value));
}
std::string encode(double value) { return numberText(value); }
std::string encode(const std::string& value) { return value; }
std::string encode(const char* value) { return value != nullptr ? std::string(value) : std::string(); }

std::string encode(const std::vector<unsigned long>& value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) text += ' ';
    text += numberText(value[i]);
  }
  return text;
}

bool decode(const std::string& text, int& out) { return parseNumber(text, out); }

bool decode(const std::string& text, bool& out) {
  if (text == "true" || text == "1") {
    out = true;
    return true;
  }
  if (text == "false" || text == "0") {
    out = false;
    return true;
  }
  return false;
}

// Read as a double and rounded once, so that a number given as any type arrives as the language
// converts it: read straight as a float, the text of a double would be rounded as decimal text
// (off at the float midpoints), and values past either end of the float range (which convert
// to an infinity or a zero) would not be read at all. A float's own text (encode) reads back as
// that float.
bool decode(const std::string& text, float& out) {
  double value = 0.0;
  if (!parseNumber(text, value)) return false;
  out = nearestFloat(value);
  return true;
}
bool decode(const std::string& text, double& out) { return parseNumber(text, out); }

bool decode(const std::string& text, std::string& out) {
  out = text;
  return true;
}

bool decode(const std::string& text, std::vector<unsigned long>& out) {
  std::vector<unsigned long> values;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) break;
    std::size_t end = i;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    unsigned long value = 0;
    const auto result = std::from_chars(text.data() + i, text.data() + end, value);
    if (result.ec != std::errc() || result.ptr != text.data() + end) return false;
    values.push_back(value);
    i = end;
  }
  out = std::move(values);
  return true;
}

}  // namespace PropertiesDetail

Properties::Entry& Properties::entry(const std::string& key) {
  auto it = m_entries.find(key);
  if (it == m_entries.end()) {
    m_keys.push_back(key);
    it = m_entries.emplace(key, Entry()).first;
  }
  return it->second;
}

const Properties::Entry* Properties::find(const std::string& key) const {
  const auto it = m_entries.find(key);
  return it == m_entries.end() ? nullptr : &it->second;
}

void Properties::setParamType(const std::string& key, int type) { entry(key).type = type; }

void Properties::setParamAttributes(const std::string& key,
                                    const std::vector<PropertiesDetail::Attribute>& attributes) {
  entry(key).attributes = attributes;
}

const std::string* Properties::valueText(const std::string& key) const {
  const Entry* e = find(key);
  return e != nullptr && e->value ? &*e->value : nullptr;
}

const std::string* Properties::defaultText(const std::string& key) const {
  const Entry* e = find(key);
  return e != nullptr && e->defaultValue ? &*e->defaultValue : nullptr;
}

int Properties::paramType(const std::string& key) const {
  const Entry* e = find(key);
  return e != nullptr ? e->type : PropertiesDetail::None;
}

std::optional<std::vector<PropertiesDetail::Attribute>> Properties::paramAttributes(const std::string& key) const {
  const Entry* e = find(key);
  if (e == nullptr) return std::nullopt;
  return e->attributes;
}

void Properties::clear() {
  m_keys.clear();
  m_entries.clear();
}

}  // namespace Tessvane
