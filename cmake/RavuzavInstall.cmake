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

# pkg-config for builds without CMake, on the host backend: the include directories and
# definitions the installed targets carry, the strict floating-point order if the package keeps
# it, and the static libraries with what they need after them (Boost.Context as CMake found it,
# so a Boost outside the system folders links too, and threads).
if(RAVUZAV_BACKEND STREQUAL "host")
  set(_pc_cflags "")
  foreach(_target ravuzav ravuzav_hostrt)
    get_target_property(_dirs ${_target} INTERFACE_INCLUDE_DIRECTORIES)
    string(REGEX MATCHALL "\\$<INSTALL_INTERFACE:[^>]*>" _installed "${_dirs}")
    foreach(_dir IN LISTS _installed)
      string(REGEX REPLACE "^\\$<INSTALL_INTERFACE:(.*)>$" "\\1" _dir "${_dir}")
      string(REGEX REPLACE "^${CMAKE_INSTALL_INCLUDEDIR}" "\${includedir}" _dir "${_dir}")
      list(APPEND _pc_cflags "-I${_dir}")
    endforeach()
    get_target_property(_defs ${_target} INTERFACE_COMPILE_DEFINITIONS)
    foreach(_def IN LISTS _defs)
      if(_def AND NOT _def MATCHES "\\$<")
        list(APPEND _pc_cflags "-D${_def}")
      endif()
    endforeach()
  endforeach()
  if(RAVUZAV_STRICT_FP_ORDER)
    list(APPEND _pc_cflags -ffp-contract=off)
  endif()
  list(REMOVE_DUPLICATES _pc_cflags)
  list(JOIN _pc_cflags " " RAVUZAV_PC_CFLAGS)
  set(_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  file(RELATIVE_PATH RAVUZAV_PC_PREFIX_FROM_PCDIR "/prefix/${_pc_dir}" "/prefix")
  string(REGEX REPLACE "/$" "" RAVUZAV_PC_PREFIX_FROM_PCDIR "${RAVUZAV_PC_PREFIX_FROM_PCDIR}")
  configure_file(cmake/ravuzav.pc.in "${CMAKE_CURRENT_BINARY_DIR}/ravuzav.pc" @ONLY)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/ravuzav.pc" DESTINATION "${_pc_dir}")
endif()
