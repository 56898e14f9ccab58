# Whether CMAKE_CUDA_ARCHITECTURES is the user's choice (set in the project, on the command line,
# in the cache or through CUDAARCHS) rather than the default CMake puts there when a project
# enables CUDA before ravuzav is added (the compiler's own, sm_75 alone for CUDA 13, which no
# later GPU generation can load). <source> says where a choice came from.
function(ravuzav_cuda_architectures_given given source)
  set(_given TRUE)
  set(_source "CMAKE_CUDA_ARCHITECTURES, as given")
  get_property(_help CACHE CMAKE_CUDA_ARCHITECTURES PROPERTY HELPSTRING)
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    set(_source "the CUDAARCHS environment variable")
    if("$ENV{CUDAARCHS}" STREQUAL "")
      set(_given FALSE)
    endif()
  elseif(NOT DEFINED CACHE{CMAKE_CUDA_ARCHITECTURES}
         OR NOT CMAKE_CUDA_ARCHITECTURES STREQUAL "$CACHE{CMAKE_CUDA_ARCHITECTURES}")
    set(_source "CMAKE_CUDA_ARCHITECTURES, set in the project")
  elseif(NOT "$ENV{CUDAARCHS}" STREQUAL "" AND CMAKE_CUDA_ARCHITECTURES STREQUAL "$ENV{CUDAARCHS}")
    set(_source "the CUDAARCHS environment variable")
  elseif(CMAKE_CUDA_ARCHITECTURES STREQUAL "${RAVUZAV_CUDA_ARCHITECTURES_CHOSEN}")
    set(_given FALSE)  # ravuzav's own choice at an earlier configure
  elseif(NOT CMAKE_CUDA_COMPILER_LOADED OR _help MATCHES "specified on the command line")
    # Set before CUDA was enabled, or on the command line (or in a preset).
  elseif(DEFINED CMAKE_CUDA_ARCHITECTURES_DEFAULT)
    if(CMAKE_CUDA_ARCHITECTURES STREQUAL "${CMAKE_CUDA_ARCHITECTURES_DEFAULT}")
      set(_given FALSE)
    endif()
  elseif(NOT _help STREQUAL "CUDA architectures")
    # A cache entry of the user's own, made before CUDA was enabled.
  elseif(DEFINED RAVUZAV_CUDA_ARCHITECTURES_CMAKE_DEFAULT)
    # CMake 3.25 does not name its default: the value it wrote at the first configure.
    if(CMAKE_CUDA_ARCHITECTURES STREQUAL "${RAVUZAV_CUDA_ARCHITECTURES_CMAKE_DEFAULT}")
      set(_given FALSE)
    endif()
  else()
    set(_given FALSE)
    set(RAVUZAV_CUDA_ARCHITECTURES_CMAKE_DEFAULT "${CMAKE_CUDA_ARCHITECTURES}" CACHE INTERNAL "")
  endif()
  set(${given} ${_given} PARENT_SCOPE)
  set(${source} "${_source}" PARENT_SCOPE)
endfunction()

# Relocatable device code is linked by nvlink, which needs machine code: a list of virtual
# architectures alone would link a program that no GPU can load, and the driver cannot JIT-link.
function(ravuzav_refuse_virtual_only archs where)
  set(_loadable FALSE)
  foreach(_a IN LISTS archs)
    if(NOT _a MATCHES "-virtual$")
      set(_loadable TRUE)
    endif()
  endforeach()
  if(archs AND NOT _loadable)
    message(FATAL_ERROR "ravuzav: ${where}: CUDA architectures '${archs}' are virtual only, so "
                        "the program would hold no machine code a GPU can load (relocatable "
                        "device code is not JIT-linked by the driver). Add a real architecture "
                        "(86, or 86-real) or leave CMAKE_CUDA_ARCHITECTURES unset.")
  endif()
endfunction()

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
    # CMake's default architectures give a program no image for later GPU generations: the
    # library's choice applies unless the user made one, for the project or for this target.
    ravuzav_cuda_architectures_given(_given _source)
    get_target_property(_archs ${target} CUDA_ARCHITECTURES)
    if(NOT _given AND RAVUZAV_CUDA_ARCHITECTURES
       AND "${_archs}" STREQUAL "${CMAKE_CUDA_ARCHITECTURES}")
      set(_archs "${RAVUZAV_CUDA_ARCHITECTURES}")
      set_target_properties(${target} PROPERTIES CUDA_ARCHITECTURES "${_archs}")
    endif()
    if(_archs)
      ravuzav_refuse_virtual_only("${_archs}" "target ${target}")
    endif()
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
