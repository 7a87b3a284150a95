# velmora_add_strategy_plugin(<name> [SOURCES] <source>...
#                             [OUTPUT_NAME <file name without .so>]
#                             [OUTPUT_DIRECTORY <folder>]
#                             [LINK_LIBRARIES <target>...])
#
# Builds a strategy plug-in: a MODULE library named <OUTPUT_NAME>.so (no "lib"
# prefix; OUTPUT_NAME defaults to <name>) that the strategy loader opens by
# path, or by dotted module path when it sits at <root>/a/b.so for "a.b" with
# <root> on VELMORA_STRATEGY_PATH. The plug-in links velmora::strategy (the
# strategy bases and velmora/strategy_module.hpp) and velmora::indicators,
# plus LINK_LIBRARIES. Works in Velmora's own build tree and, after
# find_package(velmora), in any other project.
function(velmora_add_strategy_plugin name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;OUTPUT_DIRECTORY" "SOURCES;LINK_LIBRARIES" ${ARGN})
  set(sources ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  if(NOT sources)
    message(FATAL_ERROR "velmora_add_strategy_plugin(${name}): no source files")
  endif()
  foreach(dep velmora::strategy velmora::indicators)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "velmora_add_strategy_plugin(${name}): target ${dep} is unknown; "
                          "call find_package(velmora) first")
    endif()
  endforeach()

  add_library(${name} MODULE ${sources})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    POSITION_INDEPENDENT_CODE ON)
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME "${ARG_OUTPUT_NAME}")
  endif()
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}")
  endif()
  target_link_libraries(${name} PRIVATE velmora::strategy velmora::indicators ${ARG_LINK_LIBRARIES})
endfunction()
