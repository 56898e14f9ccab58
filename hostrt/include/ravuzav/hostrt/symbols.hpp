#pragma once
// __device__, __constant__ and __managed__ variables at namespace scope, and the runtime calls
// that reach them by name. On the CPU a symbol is ordinary host memory; each one the calls
// touch is registered, so kernels handed its address pass the launch's pointer checks, and
// __managed__ variables sit in a section the registry knows as a whole.

#include <cstddef>
#include <cstring>

#include "ravuzav/hostrt/runtime.hpp"

#define __managed__ __attribute__((section("ravuzav_managed"), used))

namespace ravuzav {
namespace hostrt {

void register_symbol(const void* p, std::size_t n);
// Makes e the calling thread's last error (unless cudaSuccess) and returns it.
cudaError_t record_error(cudaError_t e);

// The checks the runtime makes before a symbol copy: the bytes lie inside the symbol, the
// direction fits, the stream exists.
inline cudaError_t symbol_copy(void* dst, const void* src, std::size_t count, std::size_t offset,
                               std::size_t size, cudaMemcpyKind kind, bool to_symbol,
                               cudaStream_t stream) {
  if (offset > size || count > size - offset) return record_error(cudaErrorInvalidValue);
  const cudaMemcpyKind other = to_symbol ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
  if (kind != other && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return record_error(cudaErrorInvalidMemcpyDirection);
  if (const cudaError_t e = check_stream(stream); e != cudaSuccess) return record_error(e);
  if (count != 0) std::memmove(dst, src, count);
  return cudaSuccess;
}

}  // namespace hostrt
}  // namespace ravuzav

template <class T>
cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, std::size_t count,
                               std::size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  ravuzav::hostrt::register_symbol(&symbol, sizeof(T));
  return ravuzav::hostrt::symbol_copy(
      const_cast<char*>(reinterpret_cast<const char*>(&symbol)) + offset, src, count, offset,
      sizeof(T), kind, true, 0);
}
template <class T>
cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* src, std::size_t count,
                                    std::size_t offset = 0,
                                    cudaMemcpyKind kind = cudaMemcpyHostToDevice,
                                    cudaStream_t stream = 0) {
  ravuzav::hostrt::register_symbol(&symbol, sizeof(T));
  return ravuzav::hostrt::symbol_copy(
      const_cast<char*>(reinterpret_cast<const char*>(&symbol)) + offset, src, count, offset,
      sizeof(T), kind, true, stream);
}
template <class T>
cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, std::size_t count,
                                 std::size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  ravuzav::hostrt::register_symbol(&symbol, sizeof(T));
  return ravuzav::hostrt::symbol_copy(dst, reinterpret_cast<const char*>(&symbol) + offset, count,
                                      offset, sizeof(T), kind, false, 0);
}
template <class T>
cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const T& symbol, std::size_t count,
                                      std::size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyDeviceToHost,
                                      cudaStream_t stream = 0) {
  ravuzav::hostrt::register_symbol(&symbol, sizeof(T));
  return ravuzav::hostrt::symbol_copy(dst, reinterpret_cast<const char*>(&symbol) + offset, count,
                                      offset, sizeof(T), kind, false, stream);
}
template <class T>
cudaError_t cudaGetSymbolAddress(void** devPtr, const T& symbol) {
  if (devPtr == nullptr) return ravuzav::hostrt::record_error(cudaErrorInvalidValue);
  ravuzav::hostrt::register_symbol(&symbol, sizeof(T));
  *devPtr = const_cast<void*>(static_cast<const void*>(&symbol));
  return cudaSuccess;
}
template <class T>
cudaError_t cudaGetSymbolSize(std::size_t* size, const T&) {
  if (size == nullptr) return ravuzav::hostrt::record_error(cudaErrorInvalidValue);
  *size = sizeof(T);
  return cudaSuccess;
}
