# Script run by CTest: install, configure the consumer, build it, run it.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "command failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(LAST_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${VELMORA_BINARY_DIR}" --prefix "${prefix}")

# Every Velmora header an installed header includes is installed too, so no
# public header leans on one that is left out as internal.
file(GLOB_RECURSE headers "${prefix}/include/velmora/*.hpp")
foreach(header IN LISTS headers)
  file(STRINGS "${header}" includes REGEX "^#include \"velmora/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    if(NOT EXISTS "${prefix}/include/${included}")
      message(FATAL_ERROR "${header} includes ${included}, which is not installed")
    endif()
  endforeach()
endforeach()

# The package config asks for exactly the packages whose targets the exported
# modules link: none missing, none extra.
file(GLOB target_files "${prefix}/lib*/cmake/velmora/velmoraTargets*.cmake")
set(linked "")
foreach(target_file IN LISTS target_files)
  file(STRINGS "${target_file}" lines REGEX "INTERFACE_LINK_LIBRARIES|IMPORTED_LINK_DEPENDENT_LIBRARIES")
  foreach(line IN LISTS lines)
    # SQLiteCpp's target has no namespace.
    if(line MATCHES "(^|[;\" ])SQLiteCpp([;\" ]|$)")
      list(APPEND linked SQLiteCpp)
    endif()
    string(REGEX MATCHALL "[A-Za-z0-9_]+::[A-Za-z0-9_.-]+" names "${line}")
    foreach(name IN LISTS names)
      string(REGEX REPLACE "::.*" "" package "${name}")
      if(NOT package STREQUAL "velmora")
        list(APPEND linked ${package})
      endif()
    endforeach()
  endforeach()
endforeach()
file(GLOB config_file "${prefix}/lib*/cmake/velmora/velmoraConfig.cmake")
file(STRINGS "${config_file}" finds REGEX "^find_dependency\\(")
set(asked "")
foreach(line IN LISTS finds)
  string(REGEX REPLACE "^find_dependency\\(([A-Za-z0-9_]+).*" "\\1" package "${line}")
  # FindSQLite3 provides the SQLite:: targets.
  if(package STREQUAL "SQLite3")
    set(package SQLite)
  endif()
  list(APPEND asked ${package})
endforeach()
foreach(list_name linked asked)
  list(REMOVE_DUPLICATES ${list_name})
  list(SORT ${list_name})
endforeach()
if(NOT linked STREQUAL asked)
  message(FATAL_ERROR "the package config asks for '${asked}' but the exported targets link '${linked}'")
endif()

set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=address,undefined")
endif()
run(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE_DIR}" -B "${WORK_DIR}/build" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_LAUNCHER}"
    "-DCMAKE_CXX_FLAGS=${flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer")
if(NOT LAST_OUTPUT MATCHES "2.67 live AlwaysBuy")
  message(FATAL_ERROR "unexpected consumer output: ${LAST_OUTPUT}")
endif()
message(STATUS "consumer printed: ${LAST_OUTPUT}")
