# Installs the headers and an exported CMake package, so that
#   find_package(velmora CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE velmora::velmora)
# works for an outside project.
include(CMakePackageConfigHelpers)

install(DIRECTORY "${PROJECT_SOURCE_DIR}/velmora/"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/velmora"
  FILES_MATCHING PATTERN "*.hpp")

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
