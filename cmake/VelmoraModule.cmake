# velmora_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [HEAVY])
#
# Builds one deliverable as the shared library velmora_<name> with the alias
# velmora::<name>, links it into the umbrella target velmora::velmora and
# installs it into the exported package. DEPS are linked PUBLIC (the module's
# headers expose them), PRIVATE_DEPS only into the library itself. HEAVY puts
# the module's compiles into the capped job pool.
function(velmora_module name)
  cmake_parse_arguments(ARG "HEAVY" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target velmora_${name})
  add_library(${target} SHARED ${ARG_SOURCES})
  add_library(velmora::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} $<BUILD_INTERFACE:velmora_warnings>)
  if(ARG_HEAVY)
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE velmora_heavy)
  endif()
  target_link_libraries(velmora INTERFACE ${target})
  set_property(GLOBAL APPEND PROPERTY VELMORA_MODULE_TARGETS ${target})
  install(TARGETS ${target} EXPORT velmoraTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
