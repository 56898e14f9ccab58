/*
 * Declares the CUDA memory calls that go past a plain allocate and copy, together with the
 * structs, enums and flag values their arguments use. Typed pointers enter through small templates
 * that only cast the address of the caller's pointer to void** and pass everything else on to the
 * declared function. Pool calls share a cudaMemPool_t handle, which a caller gets by creating a
 * pool or asking a device for one, then uses to allocate, trim, or read and set attributes. The
 * three-dimensional calls take a region built from a pitched pointer, a position and an extent.
 * Errors come back as the returned cudaError_t, so outputs go through pointer parameters.
 */
#pragma once
// Memory beyond plain allocations: stream-ordered pools, pitched and three-dimensional copies
// and fills, copies between devices, registered host memory, pointer queries and the hints of
// managed memory. Included by runtime.hpp; include that instead.

#include <cstddef>

#define cudaMemAttachSingle 0x04

// These are bits to be combined with |: Portable with Mapped gives 0x03. Default is 0, so or-ing
// it in changes nothing and testing for it with & never succeeds.
#define cudaHostRegisterDefault 0x00
#define cudaHostRegisterPortable 0x01
#define cudaHostRegisterMapped 0x02
#define cudaHostRegisterIoMemory 0x04
#define cudaHostRegisterReadOnly 0x08

// Stream-ordered allocation. cudaFreeAsync returns once the stream's earlier work is done, so
// the memory is free at once; the pool keeps up to its release threshold for reuse.
using cudaMemPool_t = struct CUmemPoolHandle_st*;

// These values are selectors, not bits: 0x3 is an attribute of its own, not 0x1 and 0x2 together.
// Pass one per call.
enum cudaMemPoolAttr {
  cudaMemPoolReuseFollowEventDependencies = 0x1,
  cudaMemPoolReuseAllowOpportunistic = 0x2,
  cudaMemPoolReuseAllowInternalDependencies = 0x3,
  cudaMemPoolAttrReleaseThreshold = 0x4,
  cudaMemPoolAttrReservedMemCurrent = 0x5,
  cudaMemPoolAttrReservedMemHigh = 0x6,
  cudaMemPoolAttrUsedMemCurrent = 0x7,
  cudaMemPoolAttrUsedMemHigh = 0x8,
};
enum cudaMemLocationType {
  // Invalid and None share the value 0, so a zeroed location matches both names, and a switch
  // cannot list both as cases.
  cudaMemLocationTypeInvalid = 0,
  cudaMemLocationTypeNone = 0,
  cudaMemLocationTypeDevice = 1,
  cudaMemLocationTypeHost = 2,
  cudaMemLocationTypeHostNuma = 3,
  cudaMemLocationTypeHostNumaCurrent = 4,
};
struct cudaMemLocation {
  cudaMemLocationType type;
  int id;
};
enum cudaMemAccessFlags {
  cudaMemAccessFlagsProtNone = 0,
  cudaMemAccessFlagsProtRead = 1,
  // Read-write is 3, which includes the read bit: testing 3 & cudaMemAccessFlagsProtRead still
  // finds read access. There is no name for 2 alone.
  cudaMemAccessFlagsProtReadWrite = 3,
};
struct cudaMemAccessDesc {
  cudaMemLocation location;
  cudaMemAccessFlags flags;
};
enum cudaMemAllocationType {
  cudaMemAllocationTypeInvalid = 0x0,
  cudaMemAllocationTypePinned = 0x1,
  cudaMemAllocationTypeManaged = 0x2,
  cudaMemAllocationTypeMax = 0x7FFFFFFF,
};
// Each kind has a bit of its own, so a mask can hold several. In C++ the result of | is an integer
// and needs a cast back before it goes into handleTypes.
enum cudaMemAllocationHandleType {
  cudaMemHandleTypeNone = 0x0,
  cudaMemHandleTypePosixFileDescriptor = 0x1,
  cudaMemHandleTypeWin32 = 0x2,
  cudaMemHandleTypeWin32Kmt = 0x4,
  cudaMemHandleTypeFabric = 0x8,
};
// Zero the struct before filling it. Zeroed, allocType reads as Invalid, so a caller still has to
// choose the allocation type and location. With 8-byte pointers and sizes the fields take 4 + 4 +
// 8 + 8 + 8 + 2 + 54 = 88 bytes without padding, so a new field has to come out of reserved to
// keep that size.
struct cudaMemPoolProps {
  cudaMemAllocationType allocType;
  cudaMemAllocationHandleType handleTypes;
  cudaMemLocation location;
  void* win32SecurityAttributes;
  std::size_t maxSize;
  unsigned short usage;
  unsigned char reserved[54];
};

cudaError_t cudaMallocAsync(void** devPtr, std::size_t size, cudaStream_t hStream);
cudaError_t cudaFreeAsync(void* devPtr, cudaStream_t hStream);
cudaError_t cudaMallocFromPoolAsync(void** ptr, std::size_t size, cudaMemPool_t memPool,
                                    cudaStream_t stream);
cudaError_t cudaMemPoolCreate(cudaMemPool_t* memPool, const cudaMemPoolProps* poolProps);
cudaError_t cudaMemPoolDestroy(cudaMemPool_t memPool);
cudaError_t cudaMemPoolTrimTo(cudaMemPool_t memPool, std::size_t minBytesToKeep);
// value is untyped, so the compiler cannot check that it points to the type the chosen attribute
// uses; a wrong width would read or write the wrong bytes.
cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t memPool, cudaMemPoolAttr attr, void* value);
cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t memPool, cudaMemPoolAttr attr, void* value);
cudaError_t cudaMemPoolSetAccess(cudaMemPool_t memPool, const cudaMemAccessDesc* descList,
                                 std::size_t count);
cudaError_t cudaMemPoolGetAccess(cudaMemAccessFlags* flags, cudaMemPool_t memPool,
                                 cudaMemLocation* location);
cudaError_t cudaDeviceGetDefaultMemPool(cudaMemPool_t* memPool, int device);
cudaError_t cudaDeviceSetMemPool(int device, cudaMemPool_t memPool);
cudaError_t cudaDeviceGetMemPool(cudaMemPool_t* memPool, int device);

// An int** does not convert to void** implicitly, so typed calls land here. The cast argument is
// an exact match for the non-template function, which overload resolution prefers, so the inner
// call does not recurse.
template <class T>
inline cudaError_t cudaMallocAsync(T** devPtr, std::size_t size, cudaStream_t stream) {
  return cudaMallocAsync(reinterpret_cast<void**>(devPtr), size, stream);
}
// The fourth argument sets this overload apart from the stream-only form: it names the pool to
// draw from, and the call becomes cudaMallocFromPoolAsync.
template <class T>
inline cudaError_t cudaMallocAsync(T** ptr, std::size_t size, cudaMemPool_t memPool,
                                   cudaStream_t stream) {
  return cudaMallocFromPoolAsync(reinterpret_cast<void**>(ptr), size, memPool, stream);
}
template <class T>
inline cudaError_t cudaMallocFromPoolAsync(T** ptr, std::size_t size, cudaMemPool_t memPool,
                                           cudaStream_t stream) {
  return cudaMallocFromPoolAsync(reinterpret_cast<void**>(ptr), size, memPool, stream);
}

// Pitched memory: rows of width bytes, each starting pitch bytes after the last.
struct cudaPitchedPtr {
  void* ptr;
  // In CUDA's layout, slices lie pitch * ysize bytes apart. With pitch 256 and ysize 4, position
  // (16, 2, 1) is at 1 * 1024 + 2 * 256 + 16 = 1552 bytes from ptr.
  std::size_t pitch;
  std::size_t xsize;
  std::size_t ysize;
};
struct cudaExtent {
  std::size_t width;  // bytes, for linear memory
  std::size_t height;
  std::size_t depth;
};
struct cudaPos {
  std::size_t x;  // bytes, for linear memory
  std::size_t y;
  std::size_t z;
};
inline cudaPitchedPtr make_cudaPitchedPtr(void* d, std::size_t p, std::size_t xsz,
                                          std::size_t ysz) {
  // The braces fill fields by position, and the last three are all std::size_t, so reordering the
  // struct would swap values here without a compile error.
  return cudaPitchedPtr{d, p, xsz, ysz};
}
inline cudaExtent make_cudaExtent(std::size_t w, std::size_t h, std::size_t d) {
  return cudaExtent{w, h, d};
}
inline cudaPos make_cudaPos(std::size_t x, std::size_t y, std::size_t z) {
  return cudaPos{x, y, z};
}

// Arrays belong to textures, which the CPU runtime does not have: a copy naming one is refused.
using cudaArray_t = struct cudaArray*;
using cudaArray_const_t = const struct cudaArray*;

// Start from a zeroed struct: leftover bytes in srcArray or dstArray would look like a named
// array, while zeroed positions mean the start of each region.
struct cudaMemcpy3DParms {
  cudaArray_t srcArray;
  cudaPos srcPos;
  cudaPitchedPtr srcPtr;
  cudaArray_t dstArray;
  cudaPos dstPos;
  cudaPitchedPtr dstPtr;
  cudaExtent extent;
  cudaMemcpyKind kind;
};
// Carries a device number for each side where cudaMemcpy3DParms carries a copy kind.
struct cudaMemcpy3DPeerParms {
  cudaArray_t srcArray;
  cudaPos srcPos;
  cudaPitchedPtr srcPtr;
  int srcDevice;
  cudaArray_t dstArray;
  cudaPos dstPos;
  cudaPitchedPtr dstPtr;
  int dstDevice;
  cudaExtent extent;
};

// pitch is an output: step from row to row by the value returned here, not by width.
cudaError_t cudaMallocPitch(void** devPtr, std::size_t* pitch, std::size_t width,
                            std::size_t height);
cudaError_t cudaMalloc3D(cudaPitchedPtr* pitchedDevPtr, cudaExtent extent);
template <class T>
inline cudaError_t cudaMallocPitch(T** devPtr, std::size_t* pitch, std::size_t width,
                                   std::size_t height) {
  return cudaMallocPitch(reinterpret_cast<void**>(devPtr), pitch, width, height);
}
// The two pitches are independent, so a copy can also pack rows. With spitch 64, dpitch 12 and
// width 12, row 2 goes from src + 128 to dst + 24. width must not exceed either pitch, or rows
// would run into each other.
cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                         std::size_t width, std::size_t height, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch,
                              std::size_t width, std::size_t height, cudaMemcpyKind kind,
                              cudaStream_t stream = 0);
cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms* p);
cudaError_t cudaMemcpy3DAsync(const cudaMemcpy3DParms* p, cudaStream_t stream = 0);
cudaError_t cudaMemcpy3DPeer(const cudaMemcpy3DPeerParms* p);
cudaError_t cudaMemcpy3DPeerAsync(const cudaMemcpy3DPeerParms* p, cudaStream_t stream = 0);
cudaError_t cudaMemset2D(void* devPtr, std::size_t pitch, int value, std::size_t width,
                         std::size_t height);
cudaError_t cudaMemset2DAsync(void* devPtr, std::size_t pitch, int value, std::size_t width,
                              std::size_t height, cudaStream_t stream = 0);
cudaError_t cudaMemset3D(cudaPitchedPtr pitchedDevPtr, int value, cudaExtent extent);
cudaError_t cudaMemset3DAsync(cudaPitchedPtr pitchedDevPtr, int value, cudaExtent extent,
                              cudaStream_t stream = 0);

// Every emulated device's memory is in one address space, so a peer copy needs no peer access.
cudaError_t cudaMemcpyPeer(void* dst, int dstDevice, const void* src, int srcDevice,
                           std::size_t count);
cudaError_t cudaMemcpyPeerAsync(void* dst, int dstDevice, const void* src, int srcDevice,
                                std::size_t count, cudaStream_t stream = 0);

// Registered host memory is page-locked host memory for every purpose: kernels may use it at
// its own address, and copies treat it as host memory.
cudaError_t cudaHostRegister(void* ptr, std::size_t size, unsigned int flags);
cudaError_t cudaHostUnregister(void* ptr);
cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags);
cudaError_t cudaHostGetFlags(unsigned int* pFlags, void* pHost);
template <class T>
inline cudaError_t cudaHostGetDevicePointer(T** pDevice, void* pHost, unsigned int flags) {
  return cudaHostGetDevicePointer(reinterpret_cast<void**>(pDevice), pHost, flags);
}

enum cudaMemoryType {
  // As the zero value, this is also what a zeroed cudaPointerAttributes reports.
  cudaMemoryTypeUnregistered = 0,
  cudaMemoryTypeHost = 1,
  cudaMemoryTypeDevice = 2,
  cudaMemoryTypeManaged = 3,
};
struct cudaPointerAttributes {
  cudaMemoryType type;
  int device;
  void* devicePointer;
  void* hostPointer;
  long reserved[8];
};
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr);

// Managed memory is host memory that never moves: the hints are checked as the runtime checks
// them and change nothing.
enum cudaMemoryAdvise {
  // Each hint is paired with its undo, whose value is one higher: 3 sets the preferred location
  // and 4 clears it.
  cudaMemAdviseSetReadMostly = 1,
  cudaMemAdviseUnsetReadMostly = 2,
  cudaMemAdviseSetPreferredLocation = 3,
  cudaMemAdviseUnsetPreferredLocation = 4,
  cudaMemAdviseSetAccessedBy = 5,
  cudaMemAdviseUnsetAccessedBy = 6,
};
cudaError_t cudaMemPrefetchAsync(const void* devPtr, std::size_t count, cudaMemLocation location,
                                 unsigned int flags, cudaStream_t stream = 0);
cudaError_t cudaMemAdvise(const void* devPtr, std::size_t count, cudaMemoryAdvise advice,
                          cudaMemLocation location);
cudaError_t cudaStreamAttachMemAsync(cudaStream_t stream, void* devPtr, std::size_t length = 0,
                                     unsigned int flags = cudaMemAttachSingle);
