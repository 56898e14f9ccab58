# ravuzav_use_backend(<target> [NO_REWRITE] [REWRITE_ROOTS <dir>...]): compiles the target's
# .cu files the way the installed ravuzav was built. On the cuda backend they are relocatable
# device code, device-linked into the target. On the host backend they are C++ for the CPU
# runtime: each is rewritten at build time into the build tree (launches, extern __shared__,
# the program's own headers it includes, all mapped back to the user's lines) and the copy is
# compiled; CUDA's header names come first on the target's include path. Headers under
# REWRITE_ROOTS (default: the calling project's source folder) are the program's own.
# NO_REWRITE compiles the .cu files as they are, for sources written for both backends.
function(ravuzav_use_backend target)
  cmake_parse_arguments(PARSE_ARGV 1 _arg "NO_REWRITE" "" "REWRITE_ROOTS")
  get_target_property(_sources ${target} SOURCES)
  set(_cu "")
  foreach(_s IN LISTS _sources)
    if(_s MATCHES "\\.cu$")
      list(APPEND _cu "${_s}")
    endif()
  endforeach()
  if(RAVUZAV_BACKEND STREQUAL "host")
    get_property(_names GLOBAL PROPERTY RAVUZAV_CUDA_NAMES_DIR)
    # Ahead of everything, system folders included, so that a toolkit's headers installed
    # there are never picked instead.
    target_include_directories(${target} BEFORE PRIVATE "${_names}")
    if(_arg_NO_REWRITE)
      set_source_files_properties(${_cu} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
    elseif(_cu)
      _ravuzav_rewrite_sources(${target} "${_cu}" "${_arg_REWRITE_ROOTS}")
    endif()
  else()
    # CMake compiles CUDA only below the directory that enabled it; ravuzav's own enabling does
    # not reach the project that adds it.
    if(_cu AND NOT DEFINED CMAKE_CUDA_COMPILE_OBJECT)
      message(FATAL_ERROR "ravuzav_use_backend(${target}): the cuda backend compiles .cu files "
                          "with nvcc; enable CUDA in this directory or above it first "
                          "(project(... LANGUAGES CXX CUDA) or enable_language(CUDA))")
    endif()
    set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION ON)
    get_target_property(_type ${target} TYPE)
    if(_type STREQUAL "EXECUTABLE" OR _type STREQUAL "SHARED_LIBRARY")
      set_target_properties(${target} PROPERTIES CUDA_RESOLVE_DEVICE_SYMBOLS ON)
    endif()
  endif()
endfunction()

# The rewrite of one target's .cu files: each gets a custom command that writes its copy (and
# the copies of the program's headers it includes, which its include directives then name), with
# a depfile so that editing any of them reruns it; the copy replaces the original in SOURCES.
function(_ravuzav_rewrite_sources target cu roots)
  # A second call must not rewrite the copies again.
  get_target_property(_done ${target} RAVUZAV_REWRITTEN)
  if(_done)
    return()
  endif()
  set_target_properties(${target} PROPERTIES RAVUZAV_REWRITTEN ON)
  if(TARGET ravuzav_cuda_rewrite)
    set(_tool ravuzav_cuda_rewrite)
  else()
    set(_tool ravuzav::cuda_rewrite)
  endif()
  if(NOT roots)
    set(roots "${PROJECT_SOURCE_DIR}")
  endif()
  get_target_property(_srcdir ${target} SOURCE_DIR)
  get_target_property(_bindir ${target} BINARY_DIR)
  set(_work "${_bindir}/ravuzav_rewrite/${target}")
  set(_list "${_work}/include_dirs.txt")
  file(GENERATE OUTPUT "${_list}"
       CONTENT "$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,\n>\n")
  set(_args --include-list "${_list}" --headers "${_work}/headers")
  foreach(_r IN LISTS roots)
    list(APPEND _args --root "${_r}")
  endforeach()
  get_property(_own GLOBAL PROPERTY RAVUZAV_OWN_INCLUDE_DIRS)
  foreach(_x IN LISTS _own)
    list(APPEND _args --exclude "${_x}")
  endforeach()
  list(GET roots 0 _root)
  get_target_property(_sources ${target} SOURCES)
  set(_new "")
  foreach(_s IN LISTS _sources)
    if(NOT _s IN_LIST cu)
      list(APPEND _new "${_s}")
      continue()
    endif()
    get_filename_component(_abs "${_s}" ABSOLUTE BASE_DIR "${_srcdir}")
    file(RELATIVE_PATH _rel "${_root}" "${_abs}")
    if(_rel MATCHES "^\\.\\./")
      get_filename_component(_rel "${_abs}" NAME)
      set(_rel "outside/${_rel}")
    endif()
    set(_out "${_work}/src/${_rel}")
    add_custom_command(OUTPUT "${_out}"
      COMMAND ${_tool} ${_args} --depfile "${_out}.d" "${_abs}" "${_out}"
      DEPENDS "${_abs}" ${_tool} "${_list}"
      DEPFILE "${_out}.d"
      COMMENT "Rewriting ${_rel} for the host backend"
      VERBATIM)
    set_source_files_properties("${_out}" TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
    list(APPEND _new "${_out}")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES "${_new}")
endfunction()
