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

include("${CMAKE_CURRENT_LIST_DIR}/RavuzavConsumer.cmake")

# The library's own targets: the backend's compile mode, host arithmetic in the written order
# (no contraction into fused multiply-adds) and warnings.
function(ravuzav_configure_target target)
  ravuzav_use_backend(${target})
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off -Wall -Wextra -Wfloat-conversion>
    $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-ffp-contract=off,-Wall,-Wextra,-Wfloat-conversion>)
  if(RAVUZAV_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-Werror> $<$<COMPILE_LANGUAGE:CUDA>:-Werror=all-warnings>)
  endif()
endfunction()
