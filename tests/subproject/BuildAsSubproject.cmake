# Configures the tree beside this file (which adds the project with add_subdirectory) in a fresh
# folder, builds the plugin and the host program there and runs the host program's test through
# that tree's ctest. Arguments: SORVANTEL_SOURCE_DIR, BINARY_DIR, GENERATOR, CXX_COMPILER, JOBS.
# No build type is given: a host's tree chooses its own, and the plugin's kernels keep their
# optimisation whatever it is.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()

file(REMOVE_RECURSE "${BINARY_DIR}")
run("${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}" -B "${BINARY_DIR}" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DSORVANTEL_SOURCE_DIR=${SORVANTEL_SOURCE_DIR}")
run("${CMAKE_COMMAND}" --build "${BINARY_DIR}" --parallel ${JOBS} --target TessvaneSorvantel tessvane-host)
run("${CMAKE_CTEST_COMMAND}" --test-dir "${BINARY_DIR}" --no-tests=error --output-on-failure
    -R "^HostProgram\\.LoadsThePluginAndRunsTheDemo$")
