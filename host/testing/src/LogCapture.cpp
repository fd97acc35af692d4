/*
 * Test log sink that installs itself on construction, remembering the previous sink and global
 * level, and puts both back on destruction, so nested captures must end in reverse order. One
 * mutex guards the rejected categories, the stored messages and the query counter.
 */
#include <tessvane/testing/LogCapture.h>

namespace Tessvane {
namespace Testing {

// m_previous is declared before m_previousLevel, so the sink is swapped before the level is read.
LogCapture::LogCapture() : m_previous(Log::setSink(this)), m_previousLevel(Log::g_globalLevel) {}

LogCapture::~LogCapture() {
  Log::setSink(m_previous);
  Log::g_globalLevel = m_previousLevel;
}

void LogCapture::rejectCategory(const std::string& category) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rejected.insert(category);
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_entries;
}

int LogCapture::acceptedCalls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_acceptedCalls;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.clear();
  m_acceptedCalls = 0;
}

bool LogCapture::accepts(int, const std::string& category) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Every query is counted, rejected ones included; the level is ignored.
  ++m_acceptedCalls;
  return m_rejected.count(category) == 0;
}

void LogCapture::write(int level, const std::string& category, const std::string& text, const std::string& file,
                       int line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Stores whatever it is given; rejected categories are not checked here.
  m_entries.push_back({level, category, text, file, line});
}

}  // namespace Testing
}  // namespace Tessvane
