# A build that validates a card needs one: look for a usable CUDA device before native
# architecture detection, which fails far less clearly without one.

if(NOT RAVUZAV_BACKEND STREQUAL "cuda")
  return()
endif()

if(CMAKE_CUDA_COMPILER)
  set(_ravuzav_probe_nvcc "${CMAKE_CUDA_COMPILER}")
elseif(DEFINED ENV{CUDACXX})
  set(_ravuzav_probe_nvcc "$ENV{CUDACXX}")
else()
  find_program(_ravuzav_probe_nvcc nvcc PATHS /usr/local/cuda/bin NO_CACHE)
endif()
if(NOT _ravuzav_probe_nvcc)
  message(FATAL_ERROR "ravuzav: no CUDA device can be validated: nvcc not found")
endif()

set(_ravuzav_probe "${CMAKE_BINARY_DIR}/CMakeFiles/ravuzav_device_probe")
execute_process(
  COMMAND "${_ravuzav_probe_nvcc}" "${CMAKE_CURRENT_LIST_DIR}/../tools/device_probe.cu" -o
          "${_ravuzav_probe}"
  RESULT_VARIABLE _ravuzav_rc OUTPUT_VARIABLE _ravuzav_out ERROR_VARIABLE _ravuzav_out)
if(NOT _ravuzav_rc EQUAL 0)
  message(FATAL_ERROR "ravuzav: no CUDA device can be validated: the device probe does not "
                      "compile:\n${_ravuzav_out}")
endif()
execute_process(COMMAND "${_ravuzav_probe}" RESULT_VARIABLE _ravuzav_rc
                OUTPUT_VARIABLE _ravuzav_devices ERROR_VARIABLE _ravuzav_reason
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT _ravuzav_rc EQUAL 0 OR _ravuzav_devices MATCHES "^0")
  message(FATAL_ERROR "ravuzav: no CUDA device: the runtime reports none usable "
                      "(${_ravuzav_reason}). This build validates a GPU and needs one; the cuda "
                      "preset builds and tests without a GPU.")
endif()
string(REGEX REPLACE "^[0-9]+\n" "" _ravuzav_devices "${_ravuzav_devices}")
message(STATUS "ravuzav: validating on ${_ravuzav_devices}")
set(RAVUZAV_VALIDATED_DEVICES "${_ravuzav_devices}" CACHE INTERNAL "Devices the probe found")
