// Linked into every test program: the GL context is made on Mesa's software renderer (llvmpipe),
// the renderer the graphics path's bit-for-bit rows were made on, also on a machine whose EGL
// would offer a hardware driver first; and Mesa keeps the shaders it compiles in a folder of the
// build tree, not in the user's cache folder. What the environment already says is kept. Under
// AddressSanitizer, the leak check's setting that the GL driver needs.
#include <cstdlib>

namespace {

// Before main, so before any test makes the GL context, which is when the EGL loader and Mesa
// read these.
[[maybe_unused]] const bool kGlEnvironmentSet = [] {
#ifdef SORVANTEL_TEST_MESA_EGL_VENDOR
  // Only Mesa's EGL, whatever other vendors' EGL libraries are installed.
  if (std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") == nullptr && std::getenv("__EGL_VENDOR_LIBRARY_DIRS") == nullptr)
    setenv("__EGL_VENDOR_LIBRARY_FILENAMES", SORVANTEL_TEST_MESA_EGL_VENDOR, 0);
#endif
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("GALLIUM_DRIVER", "llvmpipe", 0);
  if (std::getenv("MESA_SHADER_CACHE_DISABLE") == nullptr && std::getenv("MESA_SHADER_CACHE_DIR") == nullptr)
    setenv("MESA_SHADER_CACHE_DIR", SORVANTEL_TEST_SHADER_CACHE, 0);
  return true;
}();

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer of g++ 12 learns the dynamic thread-local blocks of libraries opened at run time
// through __tls_get_addr, and with the GL driver's it can read a garbage range and crash at exit,
// depending on the process's memory layout (even on the size of its environment). In the test
// programs it does not intercept the call, unless ASAN_OPTIONS says otherwise.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
