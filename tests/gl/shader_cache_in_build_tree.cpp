// Linked into every test program: Mesa keeps the shaders it compiles in a folder of the build
// tree, not in the user's cache folder (unless the environment already says where they go).
#include <cstdlib>

namespace {

// Before main, so before any test makes the GL context, which is when Mesa reads these.
[[maybe_unused]] const bool kShaderCacheSet = [] {
  if (std::getenv("MESA_SHADER_CACHE_DISABLE") == nullptr && std::getenv("MESA_SHADER_CACHE_DIR") == nullptr)
    setenv("MESA_SHADER_CACHE_DIR", SORVANTEL_TEST_SHADER_CACHE, 0);
  return true;
}();

}  // namespace
