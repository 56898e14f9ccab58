# Installs the headers, the static libraries and a CMake package that remembers the backend, so
# find_package(ravuzav) gives a consumer the same definitions and link dependencies as a build
# that adds this project as a subdirectory.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RAVUZAV_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/ravuzav")

install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(_ravuzav_install_targets ravuzav)
if(RAVUZAV_BACKEND STREQUAL "host")
  install(DIRECTORY hostrt/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  list(APPEND _ravuzav_install_targets ravuzav_hostrt ravuzav_cuda_rewrite)
endif()
install(TARGETS ${_ravuzav_install_targets} EXPORT ravuzavTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT ravuzavTargets NAMESPACE ravuzav:: DESTINATION ${RAVUZAV_INSTALL_CMAKEDIR})

configure_package_config_file(cmake/ravuzavConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/ravuzavConfig.cmake" INSTALL_DESTINATION ${RAVUZAV_INSTALL_CMAKEDIR})
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/ravuzavConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/ravuzavConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/ravuzavConfigVersion.cmake"
              cmake/RavuzavConsumer.cmake
        DESTINATION ${RAVUZAV_INSTALL_CMAKEDIR})
