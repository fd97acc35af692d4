#pragma once
// Progress: the sink that shows long-running tasks, and the task guard algorithms open.
#include <tessvane/core/StandardLibraryMode.h>

#include <string>
#include <vector>

namespace Tessvane {

/// Records every task it is told about, so a caller (or a test) can see what ran.
class Progress {
 public:
  struct TaskRecord {
    int steps = 0;
    std::string text;
    bool open = true;
  };

  virtual ~Progress() = default;

  /// Opens a task; returns its index in tasks().
  virtual int beginTask(int steps, const std::string& text);
  virtual void endTask(int index);

  const std::vector<TaskRecord>& tasks() const { return m_tasks; }
  int openTaskCount() const;

  /// Open while it lives; closes its task on destruction, also when an exception passes.
  class Task {
   public:
    /// sink may be null: then nothing is shown.
    Task(Progress* sink, int steps, const std::string& text);
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

   private:
    Progress* m_sink;
    int m_index = -1;
  };

 private:
  std::vector<TaskRecord> m_tasks;
};

}  // namespace Tessvane
