# Installs the public headers and an exported CMake package, so that
#   find_package(velmora CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE velmora::velmora)
# works for an outside project.
include(CMakePackageConfigHelpers)

# Headers that only Velmora's own sources include. They are not installed, and
# no installed header may include them (the package test checks that every
# include of an installed header is installed too).
set(VELMORA_INTERNAL_HEADERS
  trader_core/strategies/builtin_support.hpp
  trader_core/backtest/report.hpp
  trader_core/backtest/exchange_time.hpp
  trader_core/execution/marketloop_internal.hpp
  trader_core/execution/marketloop_reporting_text.hpp)

set(_velmora_header_excludes "")
foreach(header IN LISTS VELMORA_INTERNAL_HEADERS)
  string(REPLACE "." "\\." pattern "/velmora/${header}$")
  list(APPEND _velmora_header_excludes REGEX "${pattern}" EXCLUDE)
endforeach()
install(DIRECTORY "${PROJECT_SOURCE_DIR}/velmora/"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/velmora"
  FILES_MATCHING PATTERN "*.hpp" ${_velmora_header_excludes})

# The package config asks a user's build for exactly the packages whose
# targets the exported modules link in their interface; what a module links
# privately is resolved inside its shared library and is not asked for.
# velmora_find_dependencies(<out var>): the find_dependency() lines.
function(velmora_find_dependencies out)
  get_property(modules GLOBAL PROPERTY VELMORA_MODULE_TARGETS)
  set(packages "")
  set(boost_components "")
  foreach(module IN LISTS modules)
    get_target_property(links ${module} INTERFACE_LINK_LIBRARIES)
    if(NOT links)
      continue()
    endif()
    foreach(link IN LISTS links)
      if(link MATCHES "^velmora::" OR link MATCHES "^\\$<BUILD_INTERFACE:")
        continue()
      elseif(link MATCHES "^Boost::(.+)$")
        list(APPEND packages Boost)
        list(APPEND boost_components ${CMAKE_MATCH_1})
      elseif(link STREQUAL "SQLiteCpp")
        list(APPEND packages SQLiteCpp)
      elseif(link MATCHES "^([A-Za-z0-9_]+)::")
        list(APPEND packages ${CMAKE_MATCH_1})
      else()
        message(FATAL_ERROR "${module} links '${link}' in its interface: "
                            "name the package that provides it in cmake/VelmoraPackage.cmake")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES packages)
  list(SORT packages)
  list(REMOVE_DUPLICATES boost_components)
  list(SORT boost_components)

  # How each package is found; the same calls as the top-level CMakeLists.txt.
  set(find_Threads "Threads")
  set(find_Boost "Boost 1.81 CONFIG COMPONENTS ${boost_components}")
  list(JOIN find_Boost " " find_Boost)
  set(find_CURL "CURL")
  set(find_nlohmann_json "nlohmann_json 3 CONFIG")
  set(find_date "date CONFIG")
  set(find_SQLiteCpp "SQLiteCpp CONFIG")
  set(find_SQLite "SQLite3")
  set(find_fmt "fmt CONFIG")
  set(find_spdlog "spdlog CONFIG")
  set(find_OpenSSL "OpenSSL")

  set(lines "")
  foreach(package IN LISTS packages)
    if(NOT DEFINED find_${package})
      message(FATAL_ERROR "no find_dependency() known for package '${package}' in cmake/VelmoraPackage.cmake")
    endif()
    string(APPEND lines "find_dependency(${find_${package}})\n")
  endforeach()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

velmora_find_dependencies(VELMORA_FIND_DEPENDENCIES)

set(VELMORA_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/velmora")
install(EXPORT velmoraTargets NAMESPACE velmora:: DESTINATION "${VELMORA_CMAKE_DIR}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/velmoraConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/velmoraConfig.cmake"
  INSTALL_DESTINATION "${VELMORA_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/velmoraConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_SOURCE_DIR}/cmake/VelmoraStrategyPlugin.cmake" DESTINATION "${VELMORA_CMAKE_DIR}")
install(FILES
  "${PROJECT_BINARY_DIR}/velmoraConfig.cmake"
  "${PROJECT_BINARY_DIR}/velmoraConfigVersion.cmake"
  DESTINATION "${VELMORA_CMAKE_DIR}")
