# Backend selection and the compile settings every ravuzav target shares.

if(RAVUZAV_BACKEND STREQUAL "cuda")
  # The library targets compute capability 5.2; newer toolkits no longer build it, so fall back
  # to the oldest architecture the toolkit offers. An explicit setting always wins.
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES AND NOT DEFINED ENV{CUDAARCHS})
    if(NOT CMAKE_CUDA_COMPILER)
      find_program(RAVUZAV_NVCC nvcc HINTS ENV CUDACXX PATHS /usr/local/cuda/bin REQUIRED)
      set(CMAKE_CUDA_COMPILER "${RAVUZAV_NVCC}" CACHE FILEPATH "CUDA compiler")
    endif()
    execute_process(COMMAND "${CMAKE_CUDA_COMPILER}" --list-gpu-arch
                    OUTPUT_VARIABLE _ravuzav_archs RESULT_VARIABLE _ravuzav_rc ERROR_QUIET)
    string(REGEX MATCHALL "compute_[0-9]+" _ravuzav_archs "${_ravuzav_archs}")
    list(TRANSFORM _ravuzav_archs REPLACE "compute_" "")
    list(SORT _ravuzav_archs COMPARE NATURAL)
    if(NOT _ravuzav_rc EQUAL 0 OR "52" IN_LIST _ravuzav_archs OR NOT _ravuzav_archs)
      set(_ravuzav_arch 52)
    else()
      list(GET _ravuzav_archs 0 _ravuzav_arch)
      message(STATUS "ravuzav: this CUDA toolkit cannot build compute capability 5.2; "
                     "building for ${_ravuzav_arch}, the oldest it supports")
    endif()
    set(CMAKE_CUDA_ARCHITECTURES ${_ravuzav_arch} CACHE STRING "CUDA architectures")
  endif()
  enable_language(CUDA)
  find_package(CUDAToolkit REQUIRED)
  message(STATUS "ravuzav: cuda backend, architectures ${CMAKE_CUDA_ARCHITECTURES}")
else()
  message(STATUS "ravuzav: host backend (kernels run on the CPU runtime)")
endif()

# Compiles a target's .cu sources for the chosen backend, with the flags the library relies on:
# host arithmetic in the written order (no contraction into fused multiply-adds) and warnings.
function(ravuzav_configure_target target)
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set(_cu_sources "")
  foreach(_s IN LISTS _sources)
    if(_s MATCHES "\\.cu$")
      list(APPEND _cu_sources "${_s}")
    endif()
  endforeach()
  if(RAVUZAV_BACKEND STREQUAL "host")
    set_source_files_properties(${_cu_sources} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
  else()
    set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION ON)
    get_target_property(_type ${target} TYPE)
    if(_type STREQUAL "EXECUTABLE" OR _type STREQUAL "SHARED_LIBRARY")
      set_target_properties(${target} PROPERTIES CUDA_RESOLVE_DEVICE_SYMBOLS ON)
    endif()
  endif()
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off -Wall -Wextra>
    $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-ffp-contract=off,-Wall,-Wextra>)
  if(RAVUZAV_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-Werror> $<$<COMPILE_LANGUAGE:CUDA>:-Werror=all-warnings>)
  endif()
endfunction()
