// A library that calls a host function which no library in the process defines, so that the
// dynamic linker refuses it. With NAMES_DEBUG_MODE_CONTAINER set to 1 the function takes a
// container of libstdc++'s debug mode, as the host functions a plugin built with _GLIBCXX_DEBUG
// calls do: host libraries built without it define those functions under other names.
#include <debug/vector>

#if NAMES_DEBUG_MODE_CONTAINER
void hostFunctionNoLibraryDefines(const std::__debug::vector<int>& values);
#else
void hostFunctionNoLibraryDefines(int value);
#endif

extern "C" void callTheHost() {
#if NAMES_DEBUG_MODE_CONTAINER
  hostFunctionNoLibraryDefines(std::__debug::vector<int>{1, 2});
#else
  hostFunctionNoLibraryDefines(1);
#endif
}
