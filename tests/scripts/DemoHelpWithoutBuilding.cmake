# Runs `scripts/demo --help` with a search path that holds only the shell and the tools the script
# needs to answer (no cmake, no package tools): it must answer from the source tree alone, with the
# host program's options as usage.txt gives them. Arguments: SOURCE_DIR, WORK_DIR.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
foreach(tool bash cat dirname nproc)
  find_program(path_${tool} ${tool} REQUIRED)
  file(CREATE_LINK "${path_${tool}}" "${WORK_DIR}/${tool}" SYMBOLIC)
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PATH=${WORK_DIR}" bash "${SOURCE_DIR}/scripts/demo" --help
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
file(READ "${SOURCE_DIR}/apps/tessvane-host/usage.txt" options)
string(FIND "${output}" "${options}" at)
if(NOT result EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "scripts/demo --help (status ${result}) did not answer with the options:\n${output}${errors}")
endif()
