// Pitched and three-dimensional copies and fills, pitched allocation and copies between
// devices. Each is checked whole first (pitches, and every row's place in its allocation), so a
// refused call changes nothing; then it runs as the plain copies or fills of its rows, on the
// stream given, so that it keeps that stream's order.

#include <cstdint>

#include "state.hpp"

namespace ravuzav {
namespace hostrt {
namespace {

// cudaMallocPitch's rows start on the texture alignment GPUs report.
constexpr std::size_t pitch_alignment = 512;
constexpr std::size_t max_pitch = 0x7fffffff;  // cudaDevAttrMaxPitch

// Multiples of to stay as they are: with to at 512, 512 gives 512, 513 gives 1024 and 0 gives 0.
std::size_t round_up(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

// The rows [p, p + span) of a region inside the allocation that holds p, if any does; memory
// outside the registry is host memory, checked by the copy itself.
bool region_fits(const void* p, std::size_t span) {
  block_info b;
  // A found block always holds p strictly before its end, so the subtraction below cannot wrap.
  // With p 1024 bytes into a 4096-byte block, 3072 bytes are left for the span.
  if (!find_block(p, &b)) return true;
  const std::size_t offset =
      static_cast<std::size_t>(static_cast<const char*>(p) - static_cast<const char*>(b.base));
  return b.size - offset >= span;
}

// The last row counts only its width, not its padding: pitch 512, width 100 and 3 rows span 2 *
// 512 + 100 = 1124 bytes, not 1536. rows must be at least 1, or rows - 1 wraps.
std::size_t span_of(std::size_t pitch, std::size_t width, std::size_t rows) {
  return (rows - 1) * pitch + width;
}

// Serves the 2D copies directly and the 3D ones a slice at a time. With async false the stream is
// ignored.
cudaError_t copy_rows(void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                      std::size_t width, std::size_t height, cudaMemcpyKind kind, bool async,
                      cudaStream_t stream) {
  if (width > dpitch || width > spitch || dpitch > max_pitch || spitch > max_pitch)
    return record(cudaErrorInvalidPitchValue);
  if (async && !stream_exists(stream)) return record(cudaErrorInvalidResourceHandle);
  // Placed after the pitch and stream checks, so an empty copy still reports those errors, and
  // before the pointer test, so it may pass null pointers.
  if (width == 0 || height == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return record(cudaErrorInvalidValue);
  if (!region_fits(dst, span_of(dpitch, width, height)) ||
      !region_fits(src, span_of(spitch, width, height)))
    return record(cudaErrorInvalidValue);
  // Rows that touch make one run.
  if (dpitch == width && spitch == width) {
    // Four rows of 512 bytes at pitch 512 become one copy of 2048. Both sides must be tight:
    // padding on either one would otherwise be copied or overwritten. The bounds were checked with
    // the old shape, which covers the same bytes.
    width *= height;
    height = 1;
  }
  auto* d = static_cast<char*>(dst);
  const auto* s = static_cast<const char*>(src);
  for (std::size_t row = 0; row < height; ++row, d += dpitch, s += spitch) {
    // Each row passes through the public call, which checks the copy kind against both addresses
    // and records its own error, so a failure is returned without recording it again.
    const cudaError_t e =
        async ? cudaMemcpyAsync(d, s, width, kind, stream) : cudaMemcpy(d, s, width, kind);
    if (e != cudaSuccess) return e;  // only ever the first row: the rest share its allocations
  }
  return cudaSuccess;
}

// Follows copy_rows' order of checks, so an empty fill still needs a valid pitch and, when async,
// a live stream.
cudaError_t fill_rows(void* p, std::size_t pitch, int value, std::size_t width, std::size_t height,
                      bool async, cudaStream_t stream) {
  if (width > pitch || pitch > max_pitch) return record(cudaErrorInvalidPitchValue);
  if (async && !stream_exists(stream)) return record(cudaErrorInvalidResourceHandle);
  if (width == 0 || height == 0) return cudaSuccess;
  // Stricter than region_fits: plain host memory is refused, and a null pointer with it, while
  // page-locked memory and registered variables pass.
  if (!is_device_range(p, span_of(pitch, width, height))) return record(cudaErrorInvalidValue);
  if (pitch == width) {
    width *= height;
    height = 1;
  }
  auto* d = static_cast<char*>(p);
  for (std::size_t row = 0; row < height; ++row, d += pitch) {
    const cudaError_t e =
        async ? cudaMemsetAsync(d, value, width, stream) : cudaMemset(d, value, width);
    if (e != cudaSuccess) return e;
  }
  return cudaSuccess;
}

// The address of byte x of row y of slice z.
char* at(const cudaPitchedPtr& p, const cudaPos& pos, std::size_t z) {
  // A slice takes ysize whole rows, whatever height is copied. With pitch 512, ysize 10, pos (4,
  // 2, 1) and z 1, the offset is ((1 + 1) * 10 + 2) * 512 + 4 = 11268 bytes.
  return static_cast<char*>(p.ptr) + ((pos.z + z) * p.ysize + pos.y) * p.pitch + pos.x;
}

cudaError_t copy_3d(const cudaPitchedPtr& dst, const cudaPos& dpos, const cudaPitchedPtr& src,
                    const cudaPos& spos, const cudaExtent& e, cudaMemcpyKind kind, bool async,
                    cudaStream_t stream) {
  // A copy's rows must lie inside the pitch, and slices must not run into each other.
  if (dpos.x + e.width > dst.pitch || spos.x + e.width > src.pitch)
    return record(cudaErrorInvalidValue);
  // A single slice has no neighbour to run into, so only the allocation bounds below limit its
  // rows.
  if (e.depth > 1 && (dpos.y + e.height > dst.ysize || spos.y + e.height > src.ysize))
    return record(cudaErrorInvalidValue);
  if (async && !stream_exists(stream)) return record(cudaErrorInvalidResourceHandle);
  if (e.width == 0 || e.height == 0 || e.depth == 0) return cudaSuccess;
  if (dst.ptr == nullptr || src.ptr == nullptr) return record(cudaErrorInvalidValue);
  // The depth is at least 1 here, so this cannot wrap.
  const std::size_t last_slice = e.depth - 1;
  // Measures from the first row of the first slice to the end of the last row of the last. Pitch
  // 512, ysize 10, width 100, height 4 and depth 3 give 2 * 5120 + 3 * 512 + 100 = 11876 bytes.
  // Checking it whole keeps a late slice from failing after earlier ones were copied.
  if (!region_fits(at(dst, dpos, 0),
                   static_cast<std::size_t>(at(dst, dpos, last_slice) - at(dst, dpos, 0)) +
                       span_of(dst.pitch, e.width, e.height)) ||
      !region_fits(at(src, spos, 0),
                   static_cast<std::size_t>(at(src, spos, last_slice) - at(src, spos, 0)) +
                       span_of(src.pitch, e.width, e.height)))
    return record(cudaErrorInvalidValue);
  // copy_rows also applies the pitch limit; both pitches are the same for every slice, so an
  // oversized one is refused at the first, before anything is copied.
  for (std::size_t z = 0; z < e.depth; ++z) {
    const cudaError_t r = copy_rows(at(dst, dpos, z), dst.pitch, at(src, spos, z), src.pitch,
                                    e.width, e.height, kind, async, stream);
    if (r != cudaSuccess) return r;
  }
  return cudaSuccess;
}

// Only pitched pointers are supported, so a copy that names an array on either side is refused.
cudaError_t copy_3d(const cudaMemcpy3DParms* p, bool async, cudaStream_t stream) {
  if (p == nullptr || p->srcArray != nullptr || p->dstArray != nullptr)
    return record(cudaErrorInvalidValue);
  return copy_3d(p->dstPtr, p->dstPos, p->srcPtr, p->srcPos, p->extent, p->kind, async, stream);
}

cudaError_t fill_3d(const cudaPitchedPtr& p, int value, const cudaExtent& e, bool async,
                    cudaStream_t stream) {
  if (e.depth > 1 && e.height > p.ysize) return record(cudaErrorInvalidValue);
  if (e.depth == 0) return cudaSuccess;
  // With one slice fill_rows checks the same range itself. With more, the whole block is checked
  // before the first slice is filled.
  if (e.depth > 1 && !is_device_range(p.ptr, (e.depth - 1) * p.ysize * p.pitch +
                                                 span_of(p.pitch, e.width, e.height)))
    return record(cudaErrorInvalidValue);
  for (std::size_t z = 0; z < e.depth; ++z) {
    const cudaError_t r = fill_rows(static_cast<char*>(p.ptr) + z * p.ysize * p.pitch, p.pitch,
                                    value, e.width, e.height, async, stream);
    if (r != cudaSuccess) return r;
  }
  return cudaSuccess;
}

// Each side must be memory of the device named for it.
cudaError_t check_peer(void* dst, int dst_device, const void* src, int src_device) {
  // Device numbers run from 0 to device_count() - 1.
  if (dst_device < 0 || dst_device >= device_count() || src_device < 0 ||
      src_device >= device_count())
    return record(cudaErrorInvalidDevice);
  block_info d, s;
  // Looks only at live allocations, so a named device variable is refused here. It tests where
  // each pointer starts, not how far the copy reaches; the copy that follows checks that.
  if (!find_block(dst, &d) || !find_block(src, &s) || d.device != dst_device ||
      s.device != src_device)
    return record(cudaErrorInvalidValue);
  return cudaSuccess;
}

}  // namespace
}  // namespace hostrt
}  // namespace ravuzav

using namespace ravuzav::hostrt;

cudaError_t cudaMallocPitch(void** devPtr, std::size_t* pitch, std::size_t width,
                            std::size_t height) {
  if (devPtr == nullptr || pitch == nullptr) return record(cudaErrorInvalidValue);
  *pitch = round_up(width, pitch_alignment);
  // The rounded pitch is what must stay within the limit, and it remains stored in *pitch after a
  // refusal.
  if (*pitch > max_pitch) {
    *devPtr = nullptr;
    return record(cudaErrorInvalidValue);
  }
  // A width of 1000 and a height of 10 give a pitch of 1024 and 10240 bytes. A zero width or
  // height asks for zero bytes, which succeeds with a null pointer.
  return cudaMalloc(devPtr, *pitch * height);
}

cudaError_t cudaMalloc3D(cudaPitchedPtr* pitchedDevPtr, cudaExtent extent) {
  if (pitchedDevPtr == nullptr) return record(cudaErrorInvalidValue);
  const std::size_t pitch = round_up(extent.width, pitch_alignment);
  *pitchedDevPtr = cudaPitchedPtr{nullptr, pitch, extent.width, extent.height};
  // The struct is filled before this test, so a refused call leaves a null ptr beside the computed
  // pitch. Its ysize is the extent's height, which later spaces the slices.
  if (pitch > max_pitch) return record(cudaErrorInvalidValue);
  return cudaMalloc(&pitchedDevPtr->ptr, pitch * extent.height * extent.depth);
}

cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                         std::size_t width, std::size_t height, cudaMemcpyKind kind) {
  return copy_rows(dst, dpitch, src, spitch, width, height, kind, false, nullptr);
}

cudaError_t cudaMemcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                              std::size_t width, std::size_t height, cudaMemcpyKind kind,
                              cudaStream_t stream) {
  return copy_rows(dst, dpitch, src, spitch, width, height, kind, true, stream);
}

cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms* p) {
  return copy_3d(p, false, nullptr);
}

cudaError_t cudaMemcpy3DAsync(const cudaMemcpy3DParms* p, cudaStream_t stream) {
  return copy_3d(p, true, stream);
}

// Issued on the null stream through the async path. check_peer requires both sides to be recorded
// blocks, so the rows are issued as stream work and not through the synchronous path.
cudaError_t cudaMemcpy3DPeer(const cudaMemcpy3DPeerParms* p) {
  return cudaMemcpy3DPeerAsync(p, nullptr);
}

cudaError_t cudaMemcpy3DPeerAsync(const cudaMemcpy3DPeerParms* p, cudaStream_t stream) {
  if (p == nullptr || p->srcArray != nullptr || p->dstArray != nullptr)
    return record(cudaErrorInvalidValue);
  // Runs before copy_3d sees the extent or the stream, so even an empty copy needs valid devices
  // and pointers, and their errors come before a bad stream's.
  if (const cudaError_t e = check_peer(p->dstPtr.ptr, p->dstDevice, p->srcPtr.ptr, p->srcDevice);
      e != cudaSuccess)
    return e;
  // These parameters carry no copy kind, so the default one infers each side from its address.
  return copy_3d(p->dstPtr, p->dstPos, p->srcPtr, p->srcPos, p->extent, cudaMemcpyDefault, true,
                 stream);
}

cudaError_t cudaMemset2D(void* devPtr, std::size_t pitch, int value, std::size_t width,
                         std::size_t height) {
  return fill_rows(devPtr, pitch, value, width, height, false, nullptr);
}

cudaError_t cudaMemset2DAsync(void* devPtr, std::size_t pitch, int value, std::size_t width,
                              std::size_t height, cudaStream_t stream) {
  return fill_rows(devPtr, pitch, value, width, height, true, stream);
}

// The fill starts at the pointer itself; to fill an inner box, the caller moves ptr and keeps
// pitch and ysize.
cudaError_t cudaMemset3D(cudaPitchedPtr pitchedDevPtr, int value, cudaExtent extent) {
  return fill_3d(pitchedDevPtr, value, extent, false, nullptr);
}

cudaError_t cudaMemset3DAsync(cudaPitchedPtr pitchedDevPtr, int value, cudaExtent extent,
                              cudaStream_t stream) {
  return fill_3d(pitchedDevPtr, value, extent, true, stream);
}

cudaError_t cudaMemcpyPeer(void* dst, int dstDevice, const void* src, int srcDevice,
                           std::size_t count) {
  // An empty copy succeeds before the device numbers or pointers are looked at.
  if (count == 0) return cudaSuccess;
  if (const cudaError_t e = check_peer(dst, dstDevice, src, srcDevice); e != cudaSuccess) return e;
  // This kind demands device or managed memory at both ends, so page-locked memory that passed
  // check_peer is refused here, as is a count that overruns either block.
  return cudaMemcpy(dst, src, count, cudaMemcpyDeviceToDevice);
}

cudaError_t cudaMemcpyPeerAsync(void* dst, int dstDevice, const void* src, int srcDevice,
                                std::size_t count, cudaStream_t stream) {
  // Tested before the count, so a dead stream is an error even for an empty copy, as in copy_rows.
  if (!stream_exists(stream)) return record(cudaErrorInvalidResourceHandle);
  if (count == 0) return cudaSuccess;
  if (const cudaError_t e = check_peer(dst, dstDevice, src, srcDevice); e != cudaSuccess) return e;
  return cudaMemcpyAsync(dst, src, count, cudaMemcpyDeviceToDevice, stream);
}
