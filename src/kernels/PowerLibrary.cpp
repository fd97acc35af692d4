// Which pow the process has, and whether the vector power path may stand in for it (Power.h).
#include "kernels/Power.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

namespace Tessvane::Sorvantel::internal::kernels::power {

namespace {

/// Reads a run of decimal digits at s, at most five of them; false when there is none or more.
bool readNumber(const char*& s, int& value) {
  value = 0;
  int digits = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (++digits > 5) return false;
    value = value * 10 + (*s - '0');
  }
  return digits > 0;
}

/// The last component of a path.
const char* fileName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

// Accepted: glibc at release 2.36, with pow taken from its math library (libm.so.6): the
// release the bound was measured on, for both of its builds of pow. Everything else falls back
// to the library's pow for every element, which costs speed and never a bit, so the choice
// leans that way:
// - Releases before 2.28 have another pow, for which nothing here was shown. 2.28 to 2.35 carry
//   the implementation whose source states the bound, but it was not measured there; later
//   releases may change it. A release is added here once bench/verify_pow has checked it (it
//   runs the vector path whatever this says).
// - Another C library, a release that is not plainly <major>.<minor> (development snapshots such
//   as 2.36.9000 included), and a pow that another object provides (a math library loaded ahead
//   of the C library's, or the program's own) all fall back.
bool vectorPowerAllowed(const char* library, const char* release, const char* powFile) {
  if (library == nullptr || release == nullptr || powFile == nullptr) return false;
  if (std::strcmp(library, "glibc") != 0 || std::strcmp(fileName(powFile), "libm.so.6") != 0) return false;
  int major = 0, minor = 0;
  const char* s = release;
  if (!readNumber(s, major) || *s++ != '.' || !readNumber(s, minor) || *s != '\0') return false;
  return major == 2 && minor == 36;
}

bool libraryPowAllowsVector() {
  static const bool allowed = [] {
    // glibc reports "glibc <release>"; other C libraries report nothing or something else.
    std::string library, release;
#ifdef _CS_GNU_LIBC_VERSION
    char text[64];
    const std::size_t length = confstr(_CS_GNU_LIBC_VERSION, text, sizeof text);
    if (length > 0 && length <= sizeof text) {
      const std::string both(text);
      const std::size_t space = both.find(' ');
      library = both.substr(0, space);
      if (space != std::string::npos) release = both.substr(space + 1);
    }
#endif
    // The object that the pow the kernels call resolves to.
    Dl_info info{};
    double (*const powFunction)(double, double) = &std::pow;
    const char* powFile = "";
    if (dladdr(reinterpret_cast<void*>(powFunction), &info) != 0 && info.dli_fname != nullptr) powFile = info.dli_fname;
    return vectorPowerAllowed(library.c_str(), release.c_str(), powFile);
  }();
  return allowed;
}

}  // namespace Tessvane::Sorvantel::internal::kernels::power
