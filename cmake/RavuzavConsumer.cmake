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

# ravuzav_use_backend(<target>): compiles the target's .cu files the way the installed ravuzav
# was built. On the host backend they are C++ for the CPU runtime; on the cuda backend they are
# relocatable device code, device-linked into the target.
function(ravuzav_use_backend target)
  get_target_property(_sources ${target} SOURCES)
  set(_cu "")
  foreach(_s IN LISTS _sources)
    if(_s MATCHES "\\.cu$")
      list(APPEND _cu "${_s}")
    endif()
  endforeach()
  if(RAVUZAV_BACKEND STREQUAL "host")
    set_source_files_properties(${_cu} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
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
