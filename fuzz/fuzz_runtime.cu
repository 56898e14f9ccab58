// Random sequences of the runtime's memory, stream, event and device calls with random
// arguments (stale and forged handles, interior and released pointers, overruns, unknown flags
// and kinds, two devices, injected faults), checked step by step against a model of what the
// CUDA Runtime answers: the exact code of every call, the pending error, the contents of every
// block, and the count of live allocations, streams and events; nothing is left at the end.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "ravuzav/platform.hpp"

namespace rt = ravuzav::hostrt;

namespace {

__global__ void bump(unsigned char* p, int n) {
  const int i = static_cast<int>(threadIdx.x);
  if (i < n) p[i] += 1;
}

enum class kind { device, pinned, managed };

struct slot {
  unsigned char* base = nullptr;  // null: empty
  std::size_t size = 0;
  kind k = kind::device;
  int device = 0;
  std::vector<unsigned char> shadow;  // what the block must hold
};

struct stream_model {
  cudaStream_t handle;
  bool alive;
  int device;
  unsigned flags;
};

struct event_model {
  cudaEvent_t handle;
  bool alive;
  int device;
  unsigned flags;
  bool recorded;
};

struct fault_model {
  int countdown = 0;
  cudaError_t code = cudaSuccess;
  bool fires() { return countdown != 0 && --countdown == 0; }
};

constexpr int nslots = 4;
constexpr std::size_t host_size = 512;
constexpr int devices = 2;

const cudaError_t fault_codes[] = {cudaErrorMemoryAllocation, cudaErrorInvalidValue,
                                   cudaErrorNotSupported, cudaErrorUnknown};
const auto forged_stream = reinterpret_cast<cudaStream_t>(0x1234);
const auto forged_event = reinterpret_cast<cudaEvent_t>(0x1234);

struct model {
  slot slots[nslots];
  unsigned char host[host_size];
  std::vector<unsigned char> host_shadow = std::vector<unsigned char>(host_size, 0);
  std::vector<stream_model> streams;
  std::vector<event_model> events;
  std::vector<unsigned char*> released;  // addresses once returned and since released
  fault_model faults[rt::api_call_kinds];
  int current = 0;
  cudaError_t last = cudaSuccess;
  cudaError_t pending = cudaSuccess;

  fault_model& fault(rt::api_call c) { return faults[static_cast<int>(c)]; }

  // The live block holding p, or null.
  slot* holder(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (slot& s : slots)
      if (s.base != nullptr && b >= s.base && b < s.base + s.size) return &s;
    return nullptr;
  }

  // The bytes of the model standing for [p, p + n), which the caller knows to be in a live
  // block or in the host buffer.
  unsigned char* shadow_of(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    if (slot* s = holder(p)) return s->shadow.data() + (b - s->base);
    return host_shadow.data() + (b - host);
  }

  // The device a stream's work runs on, or -1 for none.
  int stream_device(cudaStream_t s) const {
    if (s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread) return current;
    for (const stream_model& m : streams)
      if (m.handle == s && m.alive) return m.device;
    return -1;
  }
  const stream_model* live_stream(cudaStream_t s) const {
    for (const stream_model& m : streams)
      if (m.handle == s && m.alive) return &m;
    return nullptr;
  }
  event_model* live_event(cudaEvent_t e) {
    for (event_model& m : events)
      if (m.handle == e && m.alive) return &m;
    return nullptr;
  }

  cudaError_t expect(cudaError_t e) {
    if (e != cudaSuccess) last = e;
    return e;
  }
  cudaError_t expect_sync() {
    const cudaError_t e = pending;
    pending = cudaSuccess;
    return expect(e);
  }

  std::size_t live_slots() const {
    std::size_t n = 0;
    for (const slot& s : slots)
      n += s.base != nullptr;
    return n;
  }
  template <class V>
  static std::size_t alive(const V& v) {
    std::size_t n = 0;
    for (const auto& m : v)
      n += m.alive;
    return n;
  }

  void drop(slot& s) {
    released.push_back(s.base);
    s = slot{};
  }
};

cudaStream_t pick_stream(fuzz::input& in, const model& m) {
  const unsigned r = in.take<std::uint8_t>() % (4 + m.streams.size());
  switch (r) {
    case 0:
      return nullptr;
    case 1:
      return cudaStreamLegacy;
    case 2:
      return cudaStreamPerThread;
    case 3:
      return forged_stream;
  }
  return m.streams[r - 4].handle;
}

cudaEvent_t pick_event(fuzz::input& in, const model& m) {
  const unsigned r = in.take<std::uint8_t>() % (2 + m.events.size());
  if (r == 0) return nullptr;
  if (r == 1) return forged_event;
  return m.events[r - 2].handle;
}

// A copy endpoint the program may touch: inside a live block (any count is then checked), in
// the host buffer (the count is kept inside it), or null.
struct endpoint {
  unsigned char* p;
  bool host_buffer;
};
endpoint pick_endpoint(fuzz::input& in, model& m) {
  const unsigned r = in.take<std::uint8_t>() % (nslots + 2);
  const std::uint16_t off = in.take<std::uint16_t>();
  if (r < nslots) {
    slot& s = m.slots[r];
    return {s.base == nullptr ? nullptr : s.base + off % s.size, false};
  }
  if (r == nslots) return {m.host + off % host_size, true};
  return {nullptr, false};
}

void op_allocate(fuzz::input& in, model& m) {
  const std::uint8_t how = in.take<std::uint8_t>();
  const unsigned call = how % 4;
  const bool null_out = (how >> 2) % 8 == 0;
  const unsigned flags = in.take<std::uint8_t>() % 12;
  const std::size_t size = in.take<std::uint16_t>() % 300;
  slot& s = m.slots[in.take<std::uint8_t>() % nslots];
  if (s.base != nullptr) return;  // the slot's block is released by its own step

  void* p = reinterpret_cast<void*>(0x10);
  void** out = null_out ? nullptr : &p;
  cudaError_t got;
  cudaError_t want;
  kind k = kind::device;
  rt::api_call counted = rt::api_call::malloc;
  bool checked_first = false;  // refused before the call is counted
  switch (call) {
    case 0:
      got = cudaMalloc(out, size);
      break;
    case 1:
      got = cudaMallocHost(out, size);
      k = kind::pinned;
      counted = rt::api_call::malloc_host;
      break;
    case 2:
      got = cudaHostAlloc(out, size, flags);
      k = kind::pinned;
      counted = rt::api_call::host_alloc;
      checked_first = out != nullptr && flags > 7;
      break;
    default: {
      const unsigned managed_flags = flags % 4;
      got = cudaMallocManaged(out, size, managed_flags);
      k = kind::managed;
      counted = rt::api_call::malloc_managed;
      checked_first = out != nullptr && (size == 0 || (managed_flags != cudaMemAttachGlobal &&
                                                       managed_flags != cudaMemAttachHost));
      break;
    }
  }
  if (out == nullptr || checked_first) {
    want = cudaErrorInvalidValue;
  } else if (m.fault(counted).fires()) {
    want = m.fault(counted).code;
  } else {
    want = cudaSuccess;
  }
  FUZZ_CHECK(got == m.expect(want));
  if (out == nullptr) return;
  if (want != cudaSuccess || size == 0) {
    FUZZ_CHECK(p == nullptr);
    return;
  }
  FUZZ_CHECK(p != nullptr && reinterpret_cast<std::uintptr_t>(p) % 256 == 0);
  s.base = static_cast<unsigned char*>(p);
  s.size = size;
  s.k = k;
  s.device = m.current;
  s.shadow.assign(size, static_cast<unsigned char>(size));
  std::memset(p, static_cast<unsigned char>(size), size);
}

void op_release(fuzz::input& in, model& m) {
  const std::uint8_t how = in.take<std::uint8_t>();
  const bool host_call = how & 1;
  const unsigned which = (how >> 1) % 5;
  const std::uint16_t off = in.take<std::uint16_t>();
  slot& s = m.slots[in.take<std::uint8_t>() % nslots];
  unsigned char* p = nullptr;
  if (which == 0 || which == 1) {
    if (s.base != nullptr) p = s.base + (which == 1 ? 1 + off % s.size : 0);
  } else if (which == 2 && !m.released.empty()) {
    p = m.released[off % m.released.size()];
  } else if (which == 3) {
    p = m.host + off % host_size;
  }
  const cudaError_t got = host_call ? cudaFreeHost(p) : cudaFree(p);
  slot* owner = m.holder(p);
  cudaError_t want = cudaErrorInvalidValue;
  if (p == nullptr) {
    want = cudaSuccess;
  } else if (owner != nullptr && owner->base == p && (owner->k == kind::pinned) == host_call) {
    want = cudaSuccess;
    m.drop(*owner);
  }
  FUZZ_CHECK(got == m.expect(want));
}

bool device_side(const slot* s, std::size_t off, std::size_t n) {
  return s != nullptr && s->size - off >= n && s->k != kind::pinned;
}
bool host_side(const slot* s, std::size_t off, std::size_t n) {
  return s == nullptr || (s->size - off >= n && s->k != kind::device);
}

void op_copy(fuzz::input& in, model& m) {
  const std::uint8_t how = in.take<std::uint8_t>();
  const bool async = how & 1;
  const auto kind_of_copy = static_cast<cudaMemcpyKind>((how >> 1) % 6);
  const endpoint to = pick_endpoint(in, m);
  const endpoint from = pick_endpoint(in, m);
  const cudaStream_t stream = pick_stream(in, m);
  std::size_t n = in.take<std::uint16_t>() % 320;
  for (const endpoint& e : {to, from})
    if (e.host_buffer && n > host_size - std::size_t(e.p - m.host)) n = host_size - (e.p - m.host);

  const cudaError_t got = async ? cudaMemcpyAsync(to.p, from.p, n, kind_of_copy, stream)
                                : cudaMemcpy(to.p, from.p, n, kind_of_copy);
  fault_model& fault = m.fault(async ? rt::api_call::memcpy_async : rt::api_call::memcpy);
  cudaError_t want = cudaSuccess;
  bool copies = false;
  if (fault.fires()) {
    want = fault.code;
  } else if (kind_of_copy > cudaMemcpyDefault) {
    want = cudaErrorInvalidMemcpyDirection;
  } else if (async && m.stream_device(stream) < 0) {
    want = cudaErrorInvalidResourceHandle;
  } else if (n == 0) {
    want = cudaSuccess;
  } else if (to.p == nullptr || from.p == nullptr) {
    want = cudaErrorInvalidValue;
  } else {
    const slot* ts = m.holder(to.p);
    const slot* fs = m.holder(from.p);
    const std::size_t toff = ts ? to.p - ts->base : 0;
    const std::size_t foff = fs ? from.p - fs->base : 0;
    bool ok = false;
    switch (kind_of_copy) {
      case cudaMemcpyHostToHost:
        ok = host_side(ts, toff, n) && host_side(fs, foff, n);
        break;
      case cudaMemcpyHostToDevice:
        ok = device_side(ts, toff, n) && host_side(fs, foff, n);
        break;
      case cudaMemcpyDeviceToHost:
        ok = host_side(ts, toff, n) && device_side(fs, foff, n);
        break;
      case cudaMemcpyDeviceToDevice:
        ok = device_side(ts, toff, n) && device_side(fs, foff, n);
        break;
      case cudaMemcpyDefault:
        ok = (ts == nullptr || ts->size - toff >= n) && (fs == nullptr || fs->size - foff >= n);
        break;
    }
    want = ok ? cudaSuccess : cudaErrorInvalidValue;
    copies = ok;
  }
  FUZZ_CHECK(got == m.expect(want));
  if (copies) {
    const unsigned char* src = m.shadow_of(from.p);
    const std::vector<unsigned char> moved(src, src + n);
    std::memcpy(m.shadow_of(to.p), moved.data(), n);
  }
}

void op_fill(fuzz::input& in, model& m) {
  const std::uint8_t how = in.take<std::uint8_t>();
  const bool async = how & 1;
  const unsigned target = (how >> 1) % 4;
  const std::uint16_t off = in.take<std::uint16_t>();
  const int value = in.take<std::int16_t>();
  const std::size_t n = in.take<std::uint16_t>() % 320;
  const cudaStream_t stream = pick_stream(in, m);
  slot& s = m.slots[in.take<std::uint8_t>() % nslots];
  // A live block, the host buffer, a released address or null.
  unsigned char* p = nullptr;
  if (target == 0 && s.base != nullptr) p = s.base + off % s.size;
  if (target == 1) p = m.host + off % host_size;
  if (target == 2 && !m.released.empty()) p = m.released[off % m.released.size()];

  const cudaError_t got = async ? cudaMemsetAsync(p, value, n, stream) : cudaMemset(p, value, n);
  fault_model& fault = m.fault(async ? rt::api_call::memset_async : rt::api_call::memset);
  cudaError_t want;
  slot* owner = m.holder(p);
  if (fault.fires()) {
    want = fault.code;
  } else if (async && m.stream_device(stream) < 0) {
    want = cudaErrorInvalidResourceHandle;
  } else if (n == 0) {
    want = cudaSuccess;
  } else if (owner != nullptr && owner->size - std::size_t(p - owner->base) >= n) {
    want = cudaSuccess;
    std::memset(m.shadow_of(p), value, n);
  } else {
    want = cudaErrorInvalidValue;
  }
  FUZZ_CHECK(got == m.expect(want));
}

void op_stream(fuzz::input& in, model& m) {
  const std::uint8_t how = in.take<std::uint8_t>();
  const cudaStream_t s = pick_stream(in, m);
  const stream_model* live = m.live_stream(s);
  const bool is_default = s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread;
  switch (how % 6) {
    case 0: {
      if (m.streams.size() >= 12) return;
      const unsigned flags = (how >> 3) % 3;
      const bool null_out = (how >> 5) == 0;
      cudaStream_t made = reinterpret_cast<cudaStream_t>(0x10);
      const cudaError_t got = flags == 0 && !null_out
                                  ? cudaStreamCreate(&made)
                                  : cudaStreamCreateWithFlags(null_out ? nullptr : &made, flags);
      fault_model& fault = m.fault(rt::api_call::stream_create);
      cudaError_t want = cudaSuccess;
      if (null_out || flags > cudaStreamNonBlocking) {
        want = cudaErrorInvalidValue;
      } else if (fault.fires()) {
        want = fault.code;
      }
      FUZZ_CHECK(got == m.expect(want));
      if (null_out) return;
      if (want != cudaSuccess) {
        FUZZ_CHECK(made == nullptr);
        return;
      }
      for (const stream_model& old : m.streams)
        FUZZ_CHECK(old.handle != made);  // never reused
      m.streams.push_back({made, true, m.current, flags});
      return;
    }
    case 1: {
      const cudaError_t got = cudaStreamDestroy(s);
      FUZZ_CHECK(got == m.expect(live ? cudaSuccess : cudaErrorInvalidResourceHandle));
      for (stream_model& x : m.streams)
        if (x.handle == s) x.alive = false;
      return;
    }
    case 2:
    case 3: {
      const cudaError_t got = how % 6 == 2 ? cudaStreamSynchronize(s) : cudaStreamQuery(s);
      FUZZ_CHECK(got ==
                 (live || is_default ? m.expect_sync() : m.expect(cudaErrorInvalidResourceHandle)));
      return;
    }
    case 4: {
      const bool null_out = (how >> 3) % 4 == 0;
      unsigned flags = 99;
      const cudaError_t got = cudaStreamGetFlags(s, null_out ? nullptr : &flags);
      cudaError_t want = cudaSuccess;
      if (null_out) {
        want = cudaErrorInvalidValue;
      } else if (!live && !is_default) {
        want = cudaErrorInvalidResourceHandle;
      }
      FUZZ_CHECK(got == m.expect(want));
      if (want == cudaSuccess) FUZZ_CHECK(flags == (live ? live->flags : 0u));
      return;
    }
    default: {
      const bool launchable = is_default || (live && live->device == m.current);
      FUZZ_CHECK(rt::check_stream(s) ==
                 (launchable ? cudaSuccess : cudaErrorInvalidResourceHandle));
      return;
    }
  }
}

void op_event(fuzz::input& in, model& m) {
  const std::uint8_t how = in.take<std::uint8_t>();
  const cudaEvent_t e = pick_event(in, m);
  event_model* live = m.live_event(e);
  switch (how % 6) {
    case 0: {
      if (m.events.size() >= 12) return;
      const unsigned flags = (how >> 3) % 9;
      const bool null_out = (how >> 3) % 16 == 15;
      cudaEvent_t made = reinterpret_cast<cudaEvent_t>(0x10);
      const cudaError_t got = flags == 0 && !null_out
                                  ? cudaEventCreate(&made)
                                  : cudaEventCreateWithFlags(null_out ? nullptr : &made, flags);
      fault_model& fault = m.fault(rt::api_call::event_create);
      cudaError_t want = cudaSuccess;
      if (null_out || flags > 7 ||
          ((flags & cudaEventInterprocess) && !(flags & cudaEventDisableTiming))) {
        want = cudaErrorInvalidValue;
      } else if (fault.fires()) {
        want = fault.code;
      }
      FUZZ_CHECK(got == m.expect(want));
      if (null_out) return;
      if (want != cudaSuccess) {
        FUZZ_CHECK(made == nullptr);
        return;
      }
      m.events.push_back({made, true, m.current, flags, false});
      return;
    }
    case 1: {
      const cudaStream_t s = pick_stream(in, m);
      const cudaError_t got = cudaEventRecord(e, s);
      const bool ok = live && m.stream_device(s) == live->device;
      FUZZ_CHECK(got == m.expect(ok ? cudaSuccess : cudaErrorInvalidResourceHandle));
      if (ok) live->recorded = true;
      return;
    }
    case 2:
    case 3: {
      const cudaError_t got = how % 6 == 2 ? cudaEventSynchronize(e) : cudaEventQuery(e);
      FUZZ_CHECK(got == (live ? m.expect_sync() : m.expect(cudaErrorInvalidResourceHandle)));
      return;
    }
    case 4: {
      const cudaError_t got = cudaEventDestroy(e);
      FUZZ_CHECK(got == m.expect(live ? cudaSuccess : cudaErrorInvalidResourceHandle));
      if (live) live->alive = false;
      return;
    }
    default: {
      const cudaEvent_t end = pick_event(in, m);
      const event_model* last = m.live_event(end);
      const bool null_out = (how >> 3) % 8 == 0;
      float ms = -1.0f;
      const cudaError_t got = cudaEventElapsedTime(null_out ? nullptr : &ms, e, end);
      cudaError_t want = cudaSuccess;
      if (null_out) {
        want = cudaErrorInvalidValue;
      } else if (!live || !last || !live->recorded || !last->recorded ||
                 ((live->flags | last->flags) & cudaEventDisableTiming) ||
                 live->device != last->device) {
        want = cudaErrorInvalidResourceHandle;
      }
      FUZZ_CHECK(got == m.expect(want));
      if (!null_out && want != cudaSuccess) FUZZ_CHECK(ms == -1.0f);
      if (want == cudaSuccess) FUZZ_CHECK(ms == ms && (e != end || ms == 0.0f));
      return;
    }
  }
}

void op_launch(fuzz::input& in, model& m) {
  const std::uint8_t how = in.take<std::uint8_t>();
  const std::uint16_t off = in.take<std::uint16_t>();
  slot& s = m.slots[how % nslots];
  unsigned char* p;
  int n;
  if ((how >> 2) % 4 != 0 && s.base != nullptr) {
    const std::size_t at = off % s.size;
    p = s.base + at;
    n = static_cast<int>(std::min<std::size_t>(s.size - at, 1 + off % 48));
  } else {
    p = m.host + off % (host_size - 48);  // the kernel must not run on plain host memory
    n = 1 + off % 48;
  }
  ravuzav::launch(bump, 1, n, p, n);
  const slot* held = m.holder(p);
  // No device here has peer access: another device's own memory is out of the kernel's reach.
  if (held != nullptr && (held->k != kind::device || held->device == m.current)) {
    unsigned char* b = m.shadow_of(p);
    for (int i = 0; i < n; ++i)
      ++b[i];
  } else {
    m.pending = cudaErrorIllegalAddress;
  }
}

void op_device(fuzz::input& in, model& m) {
  const std::uint8_t how = in.take<std::uint8_t>();
  switch (how % 7) {
    case 0: {
      const int d = (how >> 3) % (devices + 1);
      FUZZ_CHECK(cudaSetDevice(d) == m.expect(d < devices ? cudaSuccess : cudaErrorInvalidDevice));
      if (d < devices) m.current = d;
      return;
    }
    case 1:
      FUZZ_CHECK(cudaDeviceSynchronize() == m.expect_sync());
      return;
    case 2:
      FUZZ_CHECK(cudaGetLastError() == m.last);
      m.last = cudaSuccess;
      return;
    case 3: {
      FUZZ_CHECK(cudaDeviceReset() == cudaSuccess);
      for (slot& s : m.slots)
        if (s.base != nullptr && s.device == m.current) m.drop(s);
      for (stream_model& s : m.streams)
        if (s.device == m.current) s.alive = false;
      for (event_model& e : m.events)
        if (e.device == m.current) e.alive = false;
      m.pending = cudaSuccess;
      m.last = cudaSuccess;
      return;
    }
    case 4: {
      const int d = static_cast<int>((how >> 3) % 4) - 1;
      const bool null_out = (how >> 5) == 0;
      // Within the numbering's range, so that unknown attributes are values the type can hold.
      const auto attr = static_cast<cudaDeviceAttr>(in.take<std::uint8_t>() % 128);
      int v = -7;
      const cudaError_t got = cudaDeviceGetAttribute(null_out ? nullptr : &v, attr, d);
      if (null_out) {
        FUZZ_CHECK(got == m.expect(cudaErrorInvalidValue));
      } else if (d < 0 || d >= devices) {
        FUZZ_CHECK(got == m.expect(cudaErrorInvalidDevice));
      } else {
        FUZZ_CHECK(got == cudaSuccess || got == cudaErrorInvalidValue);
        m.expect(got);
        if (got != cudaSuccess) FUZZ_CHECK(v == -7);
        if (attr == cudaDevAttrMultiProcessorCount) FUZZ_CHECK(v == rt::worker_count());
        if (attr == cudaDevAttrWarpSize) FUZZ_CHECK(v == 32);
        if (attr == cudaDevAttrMaxBlockDimZ) FUZZ_CHECK(v == 64);
      }
      return;
    }
    case 5: {
      const int d = static_cast<int>((how >> 3) % 4) - 1;
      const bool null_out = (how >> 5) == 0;
      cudaDeviceProp p;
      const cudaError_t got = cudaGetDeviceProperties(null_out ? nullptr : &p, d);
      if (null_out) {
        FUZZ_CHECK(got == m.expect(cudaErrorInvalidValue));
      } else if (d < 0 || d >= devices) {
        FUZZ_CHECK(got == m.expect(cudaErrorInvalidDevice));
      } else {
        FUZZ_CHECK(got == cudaSuccess && p.warpSize == 32 && p.maxThreadsPerBlock == 1024);
      }
      return;
    }
    default: {
      std::size_t free = 0, total = 0;
      const unsigned nulls = (how >> 3) % 4;
      const cudaError_t got =
          cudaMemGetInfo(nulls & 1 ? nullptr : &free, nulls & 2 ? nullptr : &total);
      FUZZ_CHECK(got == m.expect(nulls ? cudaErrorInvalidValue : cudaSuccess));
      if (!nulls) FUZZ_CHECK(total > 0 && free <= total);
      return;
    }
  }
}

void op_arm(fuzz::input& in, model& m) {
  const std::uint8_t how = in.take<std::uint8_t>();
  const auto call = static_cast<rt::api_call>(how % rt::api_call_kinds);
  const int n = (how >> 4) % 4;
  const cudaError_t code = fault_codes[in.take<std::uint8_t>() % 4];
  rt::fail_nth(call, n, code);
  m.fault(call) = {n, code};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::input in{data, size};
  const std::size_t allocations_before = rt::live_allocations();
  const std::size_t streams_before = rt::live_streams();
  const std::size_t events_before = rt::live_events();
  rt::set_device_count(devices);
  // The model sees every call's effect at once, as the runtime's synchronous switch gives it;
  // streams that overlap are tested from the user's side.
  rt::set_synchronous_launches(true);
  model m;
  std::memset(m.host, 0, host_size);

  for (int step = 0; step < 64 && !in.empty(); ++step) {
    switch (in.take<std::uint8_t>() % 9) {
      case 0:
        op_allocate(in, m);
        break;
      case 1:
        op_release(in, m);
        break;
      case 2:
        op_copy(in, m);
        break;
      case 3:
        op_fill(in, m);
        break;
      case 4:
        op_stream(in, m);
        break;
      case 5:
        op_event(in, m);
        break;
      case 6:
        op_launch(in, m);
        break;
      case 7:
        op_device(in, m);
        break;
      default:
        op_arm(in, m);
        break;
    }
    FUZZ_CHECK(cudaPeekAtLastError() == m.last);
    for (const slot& s : m.slots)
      if (s.base != nullptr) FUZZ_CHECK(std::memcmp(s.base, s.shadow.data(), s.size) == 0);
    FUZZ_CHECK(std::memcmp(m.host, m.host_shadow.data(), host_size) == 0);
    FUZZ_CHECK(rt::live_allocations() == allocations_before + m.live_slots());
    FUZZ_CHECK(rt::live_streams() == streams_before + model::alive(m.streams));
    FUZZ_CHECK(rt::live_events() == events_before + model::alive(m.events));
  }

  rt::disarm_faults();
  for (slot& s : m.slots)
    if (s.base != nullptr) FUZZ_CHECK((s.k == kind::pinned ? cudaFreeHost : cudaFree)(s.base) == 0);
  for (const stream_model& s : m.streams)
    if (s.alive) FUZZ_CHECK(cudaStreamDestroy(s.handle) == cudaSuccess);
  for (const event_model& e : m.events)
    if (e.alive) FUZZ_CHECK(cudaEventDestroy(e.handle) == cudaSuccess);
  cudaSetDevice(0);
  cudaDeviceSynchronize();
  cudaGetLastError();
  FUZZ_CHECK(rt::live_allocations() == allocations_before);
  FUZZ_CHECK(rt::live_streams() == streams_before);
  FUZZ_CHECK(rt::live_events() == events_before);
  return 0;
}
