#pragma once
// The process's one OpenGL context: made without a display through EGL on first need, used by
// one thread at a time under a lock, current only while that thread evaluates.
#include <functional>
#include <mutex>
#include <string>

namespace Tessvane {
namespace GL {
namespace internal {

class Context {
 public:
  /// The process's context (made by the first run() or failure(), never destroyed: the GL
  /// driver's own libraries may be gone when static objects are destroyed at exit).
  static Context& instance();

  /// Runs `work` with the context current on the calling thread and the lock held; returns
  /// false without running it when no context can be made.
  bool run(const std::function<void()>& work);

  /// "" when a context can be made (it is made now), else why not.
  std::string failure();
  /// The GL_RENDERER string of the context, "" without one.
  std::string renderer();

 private:
  Context() = default;
  /// Makes the context once; the lock is held.
  bool ready();

  std::mutex m_mutex;
  bool m_tried = false;
  void* m_display = nullptr;
  void* m_context = nullptr;
  std::string m_failure;
  std::string m_renderer;
};

}  // namespace internal
}  // namespace GL
}  // namespace Tessvane
