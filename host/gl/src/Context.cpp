// The OpenGL context without a display: Mesa's surfaceless platform, or else the software
// device, asked for a 3.3 core context with no configuration and no surface.
#include "Context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace Tessvane {
namespace GL {
namespace internal {

namespace {

/// True when the space-separated `list` names `extension`.
bool hasExtension(const char* list, const char* extension) {
  if (list == nullptr) return false;
  const std::size_t length = std::strlen(extension);
  // strstr finds each occurrence in turn; a hit counts only when bounded by the list's start or a
  // space and by its end or a space, so a longer name that merely contains `extension` is skipped
  // and the search resumes `length` characters further on.
  for (const char* p = list; (p = std::strstr(p, extension)) != nullptr; p += length) {
    const bool starts = p == list || p[-1] == ' ';
    const bool ends = p[length] == '\0' || p[length] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

std::string eglErrorText(const char* what) {
  std::ostringstream text;
  // eglGetError reports the last EGL error on this thread, so this must be called right after the
  // failing EGL call; the code is printed in hex.
  text << what << " failed (EGL error 0x" << std::hex << eglGetError() << ")";
  return text.str();
}

/// Mesa's software device, for EGL libraries without the surfaceless platform.
EGLDisplay softwareDeviceDisplay(PFNEGLGETPLATFORMDISPLAYEXTPROC getPlatformDisplay) {
  auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto queryDeviceString =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (queryDevices == nullptr || queryDeviceString == nullptr) return EGL_NO_DISPLAY;
  EGLint count = 0;
  // The first call, with no array, only asks how many devices there are; the second fills the
  // array and may lower `count`.
  if (!queryDevices(0, nullptr, &count) || count <= 0) return EGL_NO_DISPLAY;
  std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
  if (!queryDevices(count, devices.data(), &count)) return EGL_NO_DISPLAY;
  // Takes the first device whose extension string names Mesa's software device; a null string from
  // queryDeviceString counts as no match inside hasExtension.
  for (EGLint i = 0; i < count; ++i)
    if (hasExtension(queryDeviceString(devices[static_cast<std::size_t>(i)], EGL_EXTENSIONS),
                     "EGL_MESA_device_software"))
      return getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[static_cast<std::size_t>(i)], nullptr);
  return EGL_NO_DISPLAY;
}

}  // namespace

Context& Context::instance() {
  static Context* context = new Context;
  return *context;
}

bool Context::ready() {
  // Only one attempt is made: after a failure every later call returns false at once, and
  // m_failure keeps the first reason.
  if (m_tried) return m_context != nullptr;
  m_tried = true;
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  auto getPlatformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (clientExtensions == nullptr || getPlatformDisplay == nullptr ||
      !hasExtension(clientExtensions, "EGL_EXT_platform_base")) {
    m_failure = "the EGL library offers no platform displays (EGL_EXT_platform_base)";
    return false;
  }
  EGLDisplay display = EGL_NO_DISPLAY;
  // Surfaceless is preferred; the software device is tried only when surfaceless is not offered or
  // gave no display.
  if (hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless"))
    display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY && hasExtension(clientExtensions, "EGL_EXT_platform_device"))
    display = softwareDeviceDisplay(getPlatformDisplay);
  if (display == EGL_NO_DISPLAY) {
    m_failure = "no display without a window system (neither Mesa's surfaceless platform nor a software device)";
    return false;
  }
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor)) {
    m_failure = eglErrorText("eglInitialize");
    return false;
  }
  const char* displayExtensions = eglQueryString(display, EGL_EXTENSIONS);
  // Both are required because the context is created with EGL_NO_CONFIG_KHR and made current with
  // no draw or read surface.
  for (const char* needed : {"EGL_KHR_no_config_context", "EGL_KHR_surfaceless_context"})
    if (!hasExtension(displayExtensions, needed)) {
      m_failure = std::string("the EGL display lacks ") + needed;
      return false;
    }
  if (!eglBindAPI(EGL_OPENGL_API)) {
    m_failure = eglErrorText("eglBindAPI(EGL_OPENGL_API)");
    return false;
  }
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) {
    m_failure = eglErrorText("eglCreateContext (OpenGL 3.3 core)");
    return false;
  }
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    m_failure = eglErrorText("eglMakeCurrent");
    eglDestroyContext(display, context);
    return false;
  }
  // glGetString needs a current context, so the renderer is read here, before the context is
  // released for run() to make it current on whichever thread calls.
  if (const GLubyte* renderer = glGetString(GL_RENDERER)) m_renderer = reinterpret_cast<const char*>(renderer);
  eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  m_display = display;
  m_context = context;
  return true;
}

bool Context::run(const std::function<void()>& work) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!ready()) return false;
  // A failure here returns false like a missing context; failure() then reports "" because ready()
  // succeeded.
  if (!eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context)) return false;
  // Released on every way out, so that the next thread can make it current.
  struct Release {
    void* display;
    // The destructor also runs when `work` throws, so the context is never left current on this
    // thread.
    ~Release() { eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }
  } release{m_display};
  work();
  return true;
}

std::string Context::failure() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Calling ready() here makes the context on first use, so "" means a context really exists
  // rather than that none was tried.
  ready();
  return m_failure;
}

std::string Context::renderer() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ready();
  return m_renderer;
}

}  // namespace internal
}  // namespace GL
}  // namespace Tessvane
