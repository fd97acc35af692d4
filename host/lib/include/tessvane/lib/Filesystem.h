#pragma once
// A file-system path as the host passes it around.
#include <tessvane/core/StandardLibraryMode.h>

#include <string>
#include <utility>

namespace Tessvane {
namespace Filesystem {

class Path {
 public:
  Path() = default;
  explicit Path(std::string path) : m_path(std::move(path)) {}
  const std::string& string() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace Filesystem
}  // namespace Tessvane
