# Builds examples/, a host's tree that adds this project with add_subdirectory, in a fresh folder,
# and checks what such a tree gets: GoogleTest is not configured and nothing of the project lands in
# the tree's cache; its `all` builds the three host libraries and the plugin but no test program
# and no host program of the project; its ctest lists only the tree's own test. The example then
# runs on the plugin as built (through that ctest) and as installed, stripped, into a prefix.
# Arguments: SORVANTEL_SOURCE_DIR, BINARY_DIR, GENERATOR, CXX_COMPILER, JOBS.
# No build type is given: a host's tree chooses its own, and the plugin's kernels keep their
# optimisation whatever it is.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()

set(tree "${BINARY_DIR}/tree")
set(prefix "${BINARY_DIR}/installed")
file(REMOVE_RECURSE "${BINARY_DIR}")
run("${CMAKE_COMMAND}" -S "${SORVANTEL_SOURCE_DIR}/examples" -B "${tree}" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")

file(STRINGS "${tree}/CMakeCache.txt" written REGEX "^(SORVANTEL_|INSTALL_GTEST|BUILD_GMOCK|BUILD_SHARED_LIBS|gtest_|gmock_)")
if(written)
  string(REPLACE ";" "\n  " written "${written}")
  message(FATAL_ERROR "the project wrote into the host tree's cache:\n  ${written}")
endif()
if(EXISTS "${tree}/sorvantel/googletest")
  message(FATAL_ERROR "GoogleTest was configured in the host tree")
endif()

run("${CMAKE_COMMAND}" --build "${tree}" --parallel ${JOBS})
file(GLOB_RECURSE built RELATIVE "${tree}/sorvantel" "${tree}/sorvantel/bin/*" "${tree}/sorvantel/*.so"
     "${tree}/sorvantel/*.a")
list(SORT built)
set(expected lib/libTessvaneCore.so lib/libTessvaneGL.so lib/libTessvaneLib.so plugins/libTessvaneSorvantel.so)
if(NOT built STREQUAL expected)
  message(FATAL_ERROR "the host tree's all built of the project: ${built}\nexpected: ${expected}")
endif()

execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${tree}" -N OUTPUT_VARIABLE listing RESULT_VARIABLE result)
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" tests "${listing}")
if(NOT result EQUAL 0 OR NOT tests MATCHES "^Test +#1: example-host$")
  message(FATAL_ERROR "the host tree's ctest lists other tests than its own:\n${listing}")
endif()
run("${CMAKE_CTEST_COMMAND}" --test-dir "${tree}" --no-tests=error --output-on-failure)

run("${CMAKE_COMMAND}" --install "${tree}" --prefix "${prefix}" --strip)
run("${tree}/example-host" "${prefix}/plugins/libTessvaneSorvantel.so")
