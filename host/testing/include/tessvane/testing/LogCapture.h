#pragma once
// Test hook: records every log message while alive and lets a test reject categories.
#include <tessvane/core/Log.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Tessvane {
namespace Testing {

/// Installs itself as the log sink; restores the previous sink and Log::g_globalLevel on destruction.
class LogCapture : public Log::Sink {
 public:
  struct Entry {
    int level;
    std::string category;
    std::string text;
    std::string file;
    int line;
  };

  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// isAccepted answers false for this category from now on.
  void rejectCategory(const std::string& category);

  std::vector<Entry> entries() const;
  /// How often isAccepted asked this sink.
  int acceptedCalls() const;
  void clear();

  bool accepts(int level, const std::string& category) const override;
  void write(int level, const std::string& category, const std::string& text, const std::string& file,
             int line) override;

 private:
  mutable std::mutex m_mutex;
  Log::Sink* m_previous;
  int m_previousLevel;
  std::set<std::string> m_rejected;
  std::vector<Entry> m_entries;
  mutable int m_acceptedCalls = 0;
};

}  // namespace Testing
}  // namespace Tessvane
