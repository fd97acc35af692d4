/*
 * Sends every log message to one process-wide sink, either the one installed through setSink or a
 * stderr printer when none is set. Callers check g_globalLevel and then isAccepted before calling
 * log, so a message's text is only built when it will be written.
 */
#include <tessvane/core/Log.h>

#include <atomic>
#include <iostream>
#include <mutex>

namespace Tessvane {
namespace Log {

// Starts at Info, so Trace and Debug messages are skipped by callers that compare against it.
int g_globalLevel = Info;

namespace {

const char* levelName(int level) {
  switch (level) {
    case Trace: return "TRACE";
    case Debug: return "DEBUG";
    case Info: return "INFO";
    case Warning: return "WARNING";
    case Error: return "ERROR";
    case Fatal: return "FATAL";
    // Levels outside the known set are printed as LOG rather than rejected.
    default: return "LOG";
  }
}

class StderrSink : public Sink {
 public:
  void write(int level, const std::string& category, const std::string& text, const std::string& file,
             int line) override {
    // Keeps the parts of one message together when several threads write at once.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::cerr << '[' << levelName(level) << ']';
    if (!category.empty()) std::cerr << ' ' << category << ':';
    std::cerr << ' ' << text;
    if (!file.empty()) std::cerr << " (" << file << ':' << line << ')';
    std::cerr << '\n';
  }

 private:
  std::mutex m_mutex;
};

StderrSink& stderrSink() {
  static StderrSink sink;
  return sink;
}

std::atomic<Sink*> g_sink{nullptr};

Sink& currentSink() {
  Sink* sink = g_sink.load();
  // Reloaded on every call, so a sink installed later takes effect at once; null falls back to
  // stderr.
  return sink != nullptr ? *sink : stderrSink();
}

}  // namespace

bool Sink::accepts(int, const std::string&) const { return true; }

// Returns the previous sink so it can be restored; passing null returns to the stderr printer.
Sink* setSink(Sink* sink) { return g_sink.exchange(sink); }

bool isAccepted(int level, const std::string& category) { return currentSink().accepts(level, category); }

void log(int level, const std::string& category, const std::string& text, const std::string& file, int line) {
  currentSink().write(level, category, text, file, line);
}

}  // namespace Log
}  // namespace Tessvane
