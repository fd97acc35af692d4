/*
 * Splits text on a separator and replaces each occurrence of a substring, both scanning left to
 * right with find, so a match never overlaps an earlier one.
 */
#include <tessvane/core/StringUtils.h>

namespace Tessvane {
namespace String {

std::vector<std::string> split(const std::string& text, const std::string& separator, int options) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  if (separator.empty()) {
    parts.push_back(text);
    return parts;
  }
  const bool skipEmpty = (options & SkipEmptyParts) != 0;
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type end = text.find(separator, start);
    const std::string::size_type stop = end == std::string::npos ? text.size() : end;
    // With SkipEmptyParts, empty parts from adjacent separators or either end are dropped;
    // otherwise "a,,b" split on "," gives "a", "", "b".
    if (!(skipEmpty && stop == start)) parts.push_back(text.substr(start, stop - start));
    if (end == std::string::npos) break;
    start = end + separator.size();
  }
  return parts;
}

std::string replaceAllCopy(const std::string& text, const std::string& from, const std::string& to) {
  // An empty pattern would be found at every position without advancing, so the text comes back
  // unchanged.
  if (from.empty()) return text;
  std::string result;
  result.reserve(text.size());
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type hit = text.find(from, start);
    if (hit == std::string::npos) break;
    result.append(text, start, hit - start);
    result.append(to);
    start = hit + from.size();
  }
  result.append(text, start, std::string::npos);
  return result;
}

}  // namespace String
}  // namespace Tessvane
