# Backend selection and the compile settings every ravuzav target shares.

option(RAVUZAV_CUDA_NATIVE
       "cuda backend: machine code only for the GPUs configure finds (fails without one)" OFF)

# With separable compilation and device linking the driver cannot fall back to PTX, so the
# default carries machine code for every architecture the toolkit builds, from the library's
# compute capability 5.2 up; each runs its own generation's cards and later minor versions.
function(ravuzav_default_cuda_architectures nvcc out)
  execute_process(COMMAND "${nvcc}" --list-gpu-code OUTPUT_VARIABLE _codes
                  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  string(REGEX MATCHALL "sm_[0-9]+" _codes "${_codes}")
  list(TRANSFORM _codes REPLACE "sm_" "")
  set(_archs "")
  foreach(_a IN LISTS _codes)
    if(_a GREATER_EQUAL 52)
      list(APPEND _archs ${_a})
    endif()
  endforeach()
  if(NOT _rc EQUAL 0 OR NOT _archs)
    message(FATAL_ERROR "ravuzav: '${nvcc} --list-gpu-code' lists no architecture: ${_err}")
  endif()
  list(REMOVE_DUPLICATES _archs)
  list(SORT _archs COMPARE NATURAL)
  list(TRANSFORM _archs APPEND "-real")
  set(${out} "${_archs}" PARENT_SCOPE)
endfunction()

# The architectures of the GPUs on this machine, through the toolkit's own device query.
function(ravuzav_native_cuda_architectures nvcc out)
  get_filename_component(_bin "${nvcc}" DIRECTORY)
  find_program(RAVUZAV_DEVICE_QUERY __nvcc_device_query HINTS "${_bin}" NO_DEFAULT_PATH)
  if(RAVUZAV_DEVICE_QUERY)
    execute_process(COMMAND "${RAVUZAV_DEVICE_QUERY}" OUTPUT_VARIABLE _found
                    ERROR_VARIABLE _err RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    set(_rc 1)
    set(_err "the toolkit has no __nvcc_device_query next to nvcc")
  endif()
  string(REGEX MATCHALL "[0-9]+" _found "${_found}")
  if(NOT _rc EQUAL 0 OR NOT _found)
    string(STRIP "${_err}" _err)
    message(FATAL_ERROR "ravuzav: RAVUZAV_CUDA_NATIVE is ON, but configure found no CUDA device "
                        "(${_err}). Turn it off to build for every architecture.")
  endif()
  list(REMOVE_DUPLICATES _found)
  list(TRANSFORM _found APPEND "-real")
  set(${out} "${_found}" PARENT_SCOPE)
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/RavuzavConsumer.cmake")

if(RAVUZAV_BACKEND STREQUAL "cuda")
  if(NOT CMAKE_CUDA_COMPILER)
    find_program(RAVUZAV_NVCC nvcc HINTS ENV CUDACXX PATHS /usr/local/cuda/bin REQUIRED)
    set(CMAKE_CUDA_COMPILER "${RAVUZAV_NVCC}" CACHE FILEPATH "CUDA compiler")
  endif()
  # A value this file chose earlier is chosen again, so that RAVUZAV_CUDA_NATIVE can be toggled
  # in an existing build tree; CMake's own default, from a project that enabled CUDA before
  # adding ravuzav, is no choice either.
  ravuzav_cuda_architectures_given(_ravuzav_given _ravuzav_arch_source)
  if(_ravuzav_given)
    if(DEFINED CMAKE_CUDA_ARCHITECTURES)
      set(_ravuzav_archs "${CMAKE_CUDA_ARCHITECTURES}")
    else()
      set(_ravuzav_archs "$ENV{CUDAARCHS}")
    endif()
    if(RAVUZAV_CUDA_NATIVE)
      message(FATAL_ERROR "ravuzav: RAVUZAV_CUDA_NATIVE=ON asks for the GPUs of this machine, but "
                          "architectures '${_ravuzav_archs}' come from ${_ravuzav_arch_source}. "
                          "Drop one of the two (CMAKE_CUDA_ARCHITECTURES=native builds for the "
                          "GPUs found, too).")
    endif()
  else()
    if(RAVUZAV_CUDA_NATIVE)
      ravuzav_native_cuda_architectures("${CMAKE_CUDA_COMPILER}" _ravuzav_archs)
      set(_ravuzav_arch_source "the GPUs of this machine (RAVUZAV_CUDA_NATIVE)")
    else()
      ravuzav_default_cuda_architectures("${CMAKE_CUDA_COMPILER}" _ravuzav_archs)
      set(_ravuzav_arch_source "every architecture this toolkit builds")
      if(NOT "52-real" IN_LIST _ravuzav_archs)
        string(APPEND _ravuzav_arch_source " (it cannot build 5.2)")
      endif()
    endif()
    if(CMAKE_CUDA_COMPILER_LOADED)
      # The project enabled CUDA first: its cache keeps CMake's default for its other targets.
      string(APPEND _ravuzav_arch_source ", for ravuzav's targets and those given to "
             "ravuzav_use_backend; CMake's default ${CMAKE_CUDA_ARCHITECTURES} stays for the rest")
    else()
      set(CMAKE_CUDA_ARCHITECTURES "${_ravuzav_archs}" CACHE STRING "CUDA architectures" FORCE)
      set(RAVUZAV_CUDA_ARCHITECTURES_CHOSEN "${_ravuzav_archs}" CACHE INTERNAL "")
    endif()
  endif()
  ravuzav_refuse_virtual_only("${_ravuzav_archs}" "${_ravuzav_arch_source}")
  # What ravuzav_use_backend gives targets that keep CMake's default.
  set(RAVUZAV_CUDA_ARCHITECTURES "${_ravuzav_archs}" CACHE INTERNAL "")
  enable_language(CUDA)
  find_package(CUDAToolkit REQUIRED)
  message(STATUS "ravuzav: cuda backend, architectures ${_ravuzav_archs} from "
                 "${_ravuzav_arch_source}")
else()
  message(STATUS "ravuzav: host backend (kernels run on the CPU runtime)")
endif()

# The library's own targets: the backend's compile mode, host arithmetic in the written order
# (no contraction into fused multiply-adds) and warnings.
function(ravuzav_configure_target target)
  ravuzav_use_backend(${target} NO_REWRITE)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off -Wall -Wextra -Wfloat-conversion>
    $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-ffp-contract=off,-Wall,-Wextra,-Wfloat-conversion>)
  # Strict order, so the strict names of the inline value routines (platform.hpp).
  target_compile_definitions(${target} PRIVATE RAVUZAV_STRICT_FP_ORDER)
  if(RAVUZAV_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-Werror> $<$<COMPILE_LANGUAGE:CUDA>:-Werror=all-warnings>)
  endif()
endfunction()
