#pragma once
// Small text helpers of the host.
#include <tessvane/core/StandardLibraryMode.h>

#include <string>
#include <vector>

namespace Tessvane {
namespace String {

enum SplitOptions : int {
  NoSplitOptions = 0,
  SkipEmptyParts = 1,  ///< drop empty pieces, e.g. between two adjacent separators
};

/// Splits text at every occurrence of separator. An empty text gives an empty list; an empty
/// separator gives the whole text as the only piece.
std::vector<std::string> split(const std::string& text, const std::string& separator = ";",
                               int options = NoSplitOptions);

/// Copy of text with every non-overlapping occurrence of from (scanned left to right) replaced by to.
/// An empty from changes nothing.
std::string replaceAllCopy(const std::string& text, const std::string& from, const std::string& to);

}  // namespace String
}  // namespace Tessvane
