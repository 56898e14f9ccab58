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
    get_target_property(_type ${target} TYPE)
    if(_type STREQUAL "EXECUTABLE" OR _type STREQUAL "SHARED_LIBRARY")
      set_target_properties(${target} PROPERTIES CUDA_RESOLVE_DEVICE_SYMBOLS ON)
    endif()
  endif()
endfunction()
