#pragma once
// The host's log: a global level, a per-category acceptance test and one sink.
// Callers test both gates before they build a message, so a rejected message costs nothing.
#include <tessvane/core/StandardLibraryMode.h>

#include <string>

namespace Tessvane {
namespace Log {

enum Level : int {
  Trace = 0,
  Debug = 1,
  Info = 2,
  Warning = 3,
  Error = 4,
  Fatal = 5,
};

/// Messages below this level are not built. Callers compare it before asking isAccepted.
extern int g_globalLevel;

/// Receives every message that callers decided to build. The default sink writes to stderr.
class Sink {
 public:
  virtual ~Sink() = default;
  /// Second gate after the global level; the default accepts every category.
  virtual bool accepts(int level, const std::string& category) const;
  virtual void write(int level, const std::string& category, const std::string& text, const std::string& file,
                     int line) = 0;
};

/// Installs a sink (null: back to stderr) and returns the one it replaces. The caller keeps ownership.
Sink* setSink(Sink* sink);

/// Whether the current sink wants messages of this level and category.
bool isAccepted(int level, const std::string& category);

/// Hands a message to the current sink. It does not test the gates again.
void log(int level, const std::string& category, const std::string& text, const std::string& file, int line);

}  // namespace Log
}  // namespace Tessvane
