/*
 * Keeps a list of task records that only grows: beginTask appends an open one and returns its
 * index, endTask closes it in place, and Task does both around its own lifetime.
 */
#include <tessvane/core/Progress.h>

#include <algorithm>

namespace Tessvane {

int Progress::beginTask(int steps, const std::string& text) {
  m_tasks.push_back({steps, text, true});
  return static_cast<int>(m_tasks.size()) - 1;
}

// An index outside the list is ignored, and records are never removed, so indices stay valid.
void Progress::endTask(int index) {
  if (index >= 0 && index < static_cast<int>(m_tasks.size())) m_tasks[static_cast<std::size_t>(index)].open = false;
}

int Progress::openTaskCount() const {
  return static_cast<int>(std::count_if(m_tasks.begin(), m_tasks.end(), [](const TaskRecord& t) { return t.open; }));
}

Progress::Task::Task(Progress* sink, int steps, const std::string& text) : m_sink(sink) {
  if (m_sink != nullptr) m_index = m_sink->beginTask(steps, text);
}

Progress::Task::~Task() {
  if (m_sink != nullptr) m_sink->endTask(m_index);
}

}  // namespace Tessvane
