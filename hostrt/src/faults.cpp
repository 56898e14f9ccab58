// Faults inside kernels and the launch's diagnostics: a failing device assert ends its launch
// with cudaErrorAssert and the process lives; a hardware fault or abort() in a kernel prints one
// line naming the kernel, the block and the thread before the process ends; a launch that makes
// no progress for the watchdog's time is reported the same way.

#include "faults.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace ravuzav {
namespace hostrt {
namespace {

std::atomic<int> diagnostics_state{-1};  // -1: not yet read from the environment

// Unset and empty both give the fallback. Only the exact spellings 0, off and no turn a flag off,
// so "OFF" or "false" counts as on.
bool env_flag(const char* name, bool fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return !(std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0 || std::strcmp(v, "no") == 0);
}

void print_line(const char* text) {
  // One write, so lines of threads that fault together do not interleave.
  std::size_t n = std::strlen(text);
  // A short write is continued from where it stopped; an error ends the loop and drops the rest.
  while (n > 0) {
    const ssize_t w = ::write(2, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

// One slot describes count guards of guard bytes each, spaced stride bytes apart from low upward.
// A low of zero marks a free slot. The fields are atomic because the fault handler reads them
// without a lock.
struct guard_range {
  std::atomic<std::uintptr_t> low{0};
  std::atomic<std::size_t> guard{0}, stride{0}, count{0};
};
// With the table full, add_stack_guards registers nothing, and an overflow into those guards is
// then reported as an invalid access.
constexpr int max_guard_ranges = 4096;
guard_range guard_ranges[max_guard_ranges];

// With low 0x10000, guard 0x1000, stride 0x11000 and count 2, address 0x21800 has offset 0x11800,
// inside the range, and remainder 0x800, inside the second guard. Address 0x12000 leaves remainder
// 0x2000, which is usable stack, so it does not match.
bool in_stack_guard(std::uintptr_t a) {
  for (const guard_range& g : guard_ranges) {
    // Pairs with the release store in add_stack_guards: a nonzero low makes the fields stored
    // before it visible to the relaxed loads below.
    const std::uintptr_t low = g.low.load(std::memory_order_acquire);
    if (low == 0 || a < low) continue;
    const std::size_t stride = g.stride.load(std::memory_order_relaxed);
    const std::uintptr_t off = a - low;
    // The range test comes first, so a stride of zero fails it and the modulo is not evaluated.
    if (off < stride * g.count.load(std::memory_order_relaxed) &&
        off % stride < g.guard.load(std::memory_order_relaxed))
      return true;
  }
  return false;
}

struct thread_stack {
  std::uintptr_t low = 0;  // lowest usable byte of the thread's own stack
  bool prepared = false;
  void* alt = nullptr;
  std::size_t alt_size = 0;
  ~thread_stack() {
    if (alt == nullptr) return;
    // The alternate stack is disabled before it is unmapped; otherwise a later signal on this
    // thread would be delivered onto unmapped memory.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(alt, alt_size);
  }
};
thread_local thread_stack this_stack;

constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Runs parallel to fault_signals: entry i is the disposition that fault_signals[i] had before
// install_handlers replaced it.
struct sigaction previous[sizeof fault_signals / sizeof fault_signals[0]];

int signal_index(int sig) {
  for (int i = 0; i < static_cast<int>(sizeof fault_signals / sizeof fault_signals[0]); ++i)
    if (fault_signals[i] == sig) return i;
  return -1;
}

const char* fault_text(int sig, std::uintptr_t addr, bool* overflow) {
  *overflow = false;
  if (sig == SIGSEGV || sig == SIGBUS) {
    // The thread's own stack counts as overflowed for the 1 MiB below its lowest byte: with low at
    // 0x7f0000200000, that is 0x7f0000100000 up to 0x7f00001fffff. A low of zero means the bounds
    // are unknown and skips the test.
    const bool home_guard = this_stack.low != 0 && addr < this_stack.low &&
                            addr + (std::uintptr_t{1} << 20) >= this_stack.low;
    if (in_stack_guard(addr) || home_guard) {
      *overflow = true;
      return "stack overflow";
    }
    return sig == SIGSEGV ? "invalid memory access" : "misaligned or unmapped access";
  }
  if (sig == SIGFPE) return "arithmetic fault (integer division by zero?)";
  if (sig == SIGILL) return "illegal instruction";
  return "abort() called";
}

// Three ways out, chosen by the state of the faulting thread: with no running launch the signal
// goes to its earlier handler, an overflow inside a chunk fails only the launch, and anything else
// is printed and ends the process.
void on_fault(int sig, siginfo_t* info, void* uctx) {
  launch_info* l = running_launch();
  const int i = signal_index(sig);
  if (i < 0) return;
  if (l == nullptr) {
    // Not a kernel's: whoever handled it before takes it, or the default action.
    const struct sigaction& p = previous[i];
    if ((p.sa_flags & SA_SIGINFO) != 0 && p.sa_sigaction != nullptr) {
      p.sa_sigaction(sig, info, uctx);
    } else if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN) {
      p.sa_handler(sig);
    } else {
      // With the old disposition back, returning runs the faulting instruction again and it faults
      // under that disposition. An abort has no such instruction, so it is raised again and stays
      // pending until this handler returns.
      sigaction(sig, &p, nullptr);
      if (sig == SIGABRT) raise(sig);
    }
    return;
  }
  const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  bool overflow = false;
  const char* what = fault_text(sig, addr, &overflow);
  // Without a chunk start there is nowhere to leave to, so the overflow falls through to the fatal
  // report.
  if (overflow && chunk_start() != nullptr) {
    // The thread's frames are lost but nothing else is: the launch fails and the process
    // goes on, as a GPU reports a thread that overran its stack.
    diagnose(*l,
             "block [%u,%u,%u], thread [%u,%u,%u]: stack overflow at %p (cudaErrorLaunchFailure; "
             "cudaDeviceSetLimit(cudaLimitStackSize) or hostrt::set_fiber_stack_size raises the "
             "%zu bytes of a thread that met)",
             blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x, threadIdx.y, threadIdx.z,
             info->si_addr, fiber_stack_size());
    l->fail(cudaErrorLaunchFailure);
    // The signal is blocked while its handler runs, and a normal return would unblock it.
    // stop_kernel_thread does not return, so it is unblocked by hand; otherwise the thread's next
    // overflow would kill the process without reaching this handler.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, sig);
    pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
    stop_kernel_thread();
  }
  char name[256];
  kernel_name(*l, name, sizeof name);
  // Only these two signals carry a data address worth printing; the flag also picks the error name
  // in the line.
  const bool access = sig == SIGSEGV || sig == SIGBUS;
  char where[32] = "";
  if (access) std::snprintf(where, sizeof where, " at %p", info->si_addr);
  char line[768];
  std::snprintf(line, sizeof line,
                "ravuzav: kernel %s (grid [%u,%u,%u], block [%u,%u,%u]): block [%u,%u,%u], thread "
                "[%u,%u,%u]: %s%s (%s; the process cannot continue)\n",
                name, l->grid.x, l->grid.y, l->grid.z, l->block.x, l->block.y, l->block.z,
                blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x, threadIdx.y, threadIdx.z, what,
                where, access ? "cudaErrorIllegalAddress" : "cudaErrorLaunchFailure");
  print_line(line);
  // The default action ends the process with the signal, as the fault would have.
  signal(sig, SIG_DFL);
  // These two are sent again explicitly and are delivered once the handler returns; for the
  // others, the repeated instruction brings the signal back.
  if (sig == SIGABRT || sig == SIGFPE) raise(sig);
}

// Dispositions belong to the whole process, so this runs once. A second run would save on_fault as
// its own predecessor, and a fault in host code would then call it without end.
void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::size_t i = 0; i < sizeof fault_signals / sizeof fault_signals[0]; ++i) {
      struct sigaction a {};
      a.sa_sigaction = &on_fault;
      // SA_ONSTACK moves the handler to the alternate stack, since an overflowed stack has no room
      // for its frame. SA_SIGINFO supplies the fault address.
      a.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&a.sa_mask);
      sigaction(fault_signals[i], &a, &previous[i]);
    }
  });
}

// Watchdog: launches in flight and how far each had got when last looked at.
struct watched {
  // Borrowed: the record must outlive its entry, which unwatch_launch removes.
  launch_info* launch;
  std::uint64_t progress;
  // When progress was last seen to change, or when watching began.
  std::chrono::steady_clock::time_point since;
};
struct watchdog_state {
  // Guards launches and running; the limit is a separate atomic.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<watched> launches;
  bool running = false;
};
watchdog_state& watchdog() {
  static watchdog_state* w = new watchdog_state;  // its thread never stops
  return *w;
}
std::atomic<long long> watchdog_ms{-1};  // -1: not yet read from the environment

// Zero means off. "1.5" gives 1500; text that is not a number gives 0. Negative values are clamped
// because a stored negative would read as not yet loaded.
long long watchdog_limit() {
  long long ms = watchdog_ms.load(std::memory_order_relaxed);
  if (ms >= 0) return ms;
  const char* v = std::getenv("RAVUZAV_WATCHDOG_SECONDS");
  ms = v == nullptr ? 0 : static_cast<long long>(std::strtod(v, nullptr) * 1000.0);
  ms = std::max(ms, 0LL);
  watchdog_ms.store(ms, std::memory_order_relaxed);
  return ms;
}

// Called with the watchdog's lock held, so unwatch_launch cannot finish and the record stays valid
// while it is printed. _Exit skips exit handlers and static destructors, as kernel threads may
// still be running.
[[noreturn]] void report_stall(launch_info& l, long long ms) {
  char name[256];
  kernel_name(l, name, sizeof name);
  char line[768];
  std::snprintf(line, sizeof line,
                "ravuzav: kernel %s (grid [%u,%u,%u], block [%u,%u,%u]): no block finished for "
                "%.3g s (cudaErrorLaunchTimeout): blocks that wait for other blocks need every "
                "block running at once, which only a cooperative launch promises; the process "
                "cannot continue\n",
                name, l.grid.x, l.grid.y, l.grid.z, l.block.x, l.block.y, l.block.z,
                static_cast<double>(ms) / 1000.0);
  print_line(line);
  std::_Exit(EXIT_FAILURE);
}

void watchdog_loop() {
  watchdog_state& w = watchdog();
  std::unique_lock<std::mutex> guard(w.lock);
  for (;;) {
    // Read again on each pass, so a change by set_watchdog takes effect at the next wakeup.
    const long long ms = watchdog_limit();
    if (w.launches.empty() || ms == 0) {
      w.changed.wait(guard);
      continue;
    }
    // Looking eight times per limit bounds the delay: with 8000 ms it wakes about every 1000 ms
    // and reports a stall roughly 8 to 9 s after the last progress. The floor of 1 ms keeps limits
    // under 8 ms from spinning.
    w.changed.wait_for(guard, std::chrono::milliseconds(std::max(ms / 8, 1LL)));
    const auto now = std::chrono::steady_clock::now();
    for (watched& e : w.launches) {
      const std::uint64_t p = e.launch->progress.load(std::memory_order_relaxed);
      if (p != e.progress) {
        e.progress = p;
        e.since = now;
      } else if (now - e.since >= std::chrono::milliseconds(ms)) {
        report_stall(*e.launch, ms);
      }
    }
  }
}

// Kernels are seldom exported, so the symbol table of the file that holds one names it.
bool symbol_table_name(const char* file, std::uintptr_t offset, char* out, std::size_t n) {
  // Maps the file and searches its full symbol table for the function that covers offset. Returns
  // false when the file cannot be opened or mapped, is not 64-bit ELF, or has no matching symbol,
  // as when it is stripped.
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  void* map = MAP_FAILED;
  // The size test guarantees that the header read below lies within the mapping, which stays valid
  // after the descriptor is closed.
  if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr)))
    map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  const char* bytes = static_cast<const char*>(map);
  const auto* eh = static_cast<const Elf64_Ehdr*>(map);
  bool found = false;
  const bool sane = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 &&
                    eh->e_ident[EI_CLASS] == ELFCLASS64 && eh->e_shentsize == sizeof(Elf64_Shdr) &&
                    eh->e_shoff + std::size_t{eh->e_shnum} * sizeof(Elf64_Shdr) <= size;
  // When the header is not sane this pointer is only a placeholder; the loop condition tests sane
  // before any section is read.
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(bytes + (sane ? eh->e_shoff : 0));
  for (unsigned i = 0; sane && !found && i < eh->e_shnum; ++i) {
    // A symbol table's sh_link is the index of the section that holds its names.
    if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr& strings = sh[sh[i].sh_link];
    if (sh[i].sh_offset + sh[i].sh_size > size || strings.sh_offset + strings.sh_size > size)
      continue;
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(bytes + sh[i].sh_offset);
    for (std::size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
      const Elf64_Sym& sym = syms[k];
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_name >= strings.sh_size) continue;
      // A symbol at 0x1130 of size 0x40 covers 0x1130 to 0x116f. One of size zero is treated as
      // one byte, so it matches its exact address.
      if (offset < sym.st_value || offset >= sym.st_value + std::max<Elf64_Xword>(sym.st_size, 1))
        continue;
      const char* name = bytes + strings.sh_offset + sym.st_name;
      int status = 0;
      char* pretty = abi::__cxa_demangle(name, nullptr, nullptr, &status);
      // Names that do not demangle, such as C functions, are copied as they stand. The copy is
      // made before the unmapping because name points into the file.
      std::snprintf(out, n, "%s", status == 0 && pretty != nullptr ? pretty : name);
      std::free(pretty);
      found = true;
      break;
    }
  }
  munmap(map, size);
  return found;
}

}  // namespace

std::jmp_buf*& chunk_start() {
  thread_local std::jmp_buf* start = nullptr;
  return start;
}

launch_info*& running_launch() {
  thread_local launch_info* l = nullptr;
  return l;
}

void kernel_name(const launch_info& l, char* out, std::size_t n) {
  if (n == 0) return;
  if (l.name != nullptr) {
    std::snprintf(out, n, "%s", l.name);
    return;
  }
  Dl_info info{};
  // dladdr sees only dynamic symbols. When it finds the file but no symbol, info still holds the
  // file and its base for the branch below.
  if (l.kernel != nullptr && dladdr(l.kernel, &info) != 0 && info.dli_sname != nullptr) {
    int status = 0;
    char* pretty = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::snprintf(out, n, "%s", status == 0 && pretty != nullptr ? pretty : info.dli_sname);
    std::free(pretty);
    return;
  }
  if (l.kernel != nullptr && info.dli_fname != nullptr) {
    const auto* eh = static_cast<const Elf64_Ehdr*>(info.dli_fbase);
    // Symbol values in a position-independent file are relative to its load base: a kernel at
    // 0x555555555130 with base 0x555555554000 gives 0x1130. In a fixed-address executable they are
    // absolute, so nothing is subtracted.
    const std::uintptr_t offset =
        reinterpret_cast<std::uintptr_t>(l.kernel) -
        (eh != nullptr && eh->e_type == ET_DYN ? reinterpret_cast<std::uintptr_t>(eh) : 0);
    if (symbol_table_name(info.dli_fname, offset, out, n) ||
        symbol_table_name("/proc/self/exe", offset, out, n))
      return;
  }
  std::snprintf(out, n, "at %p", l.kernel);
}

bool diagnostics() {
  int s = diagnostics_state.load(std::memory_order_relaxed);
  if (s < 0) {
    s = env_flag("RAVUZAV_DIAGNOSTICS", true) ? 1 : 0;
    diagnostics_state.store(s, std::memory_order_relaxed);
  }
  return s != 0;
}

void diagnose(launch_info& l, const char* format, ...) {
  // The switch is tested first, so a suppressed message does not use up the launch's single
  // report. The exchange lets one of several failing threads through.
  if (!diagnostics() || l.reported.exchange(true)) return;
  char name[256];
  kernel_name(l, name, sizeof name);
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // Room for a full name, a full message and six ten-digit numbers, so the closing newline is not
  // cut off.
  char line[1024];
  std::snprintf(line, sizeof line, "ravuzav: kernel %s (grid [%u,%u,%u], block [%u,%u,%u]): %s\n",
                name, l.grid.x, l.grid.y, l.grid.z, l.block.x, l.block.y, l.block.z, message);
  print_line(line);
}

void prepare_kernel_thread() {
  thread_stack& s = this_stack;
  if (s.prepared) return;
  s.prepared = true;
  install_handlers();
  pthread_attr_t attr;
  // If the bounds cannot be read, low stays zero and fault_text leaves out the test of the
  // thread's own stack.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0)
      s.low = reinterpret_cast<std::uintptr_t>(addr);
    pthread_attr_destroy(&attr);
  }
  stack_t current{};
  // An alternate stack that is already set is kept. alt stays null then, so the destructor does
  // not disable or unmap a stack it does not own.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  // Big enough for the handler's formatting and the symbol lookup.
  const std::size_t size = 64 << 10;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;  // faults are then reported as the system reports them
  stack_t alt{};
  alt.ss_sp = p;
  alt.ss_size = size;
  if (sigaltstack(&alt, nullptr) != 0) {
    munmap(p, size);
    return;
  }
  s.alt = p;
  s.alt_size = size;
}

// Serialises registering and unregistering only. The fault handler does not take it, since the
// thread it interrupted could be holding it.
std::mutex guard_ranges_lock;

void add_stack_guards(const void* low, std::size_t n, std::size_t stride, std::size_t count) {
  std::lock_guard<std::mutex> guard(guard_ranges_lock);
  for (guard_range& g : guard_ranges) {
    if (g.low.load(std::memory_order_relaxed) != 0) continue;
    g.guard.store(n, std::memory_order_relaxed);
    g.stride.store(stride, std::memory_order_relaxed);
    g.count.store(count, std::memory_order_relaxed);
    // Stored last: this publishes the slot, and a handler on another thread must not see it with
    // its sizes unset.
    g.low.store(reinterpret_cast<std::uintptr_t>(low), std::memory_order_release);
    return;
  }
}

void remove_stack_guards(const void* low) {
  std::lock_guard<std::mutex> guard(guard_ranges_lock);
  for (guard_range& g : guard_ranges)
    if (g.low.load(std::memory_order_relaxed) == reinterpret_cast<std::uintptr_t>(low)) {
      g.low.store(0, std::memory_order_release);
      return;
    }
}

void watch_launch(launch_info& l) {
  // Decided once at the start: a launch begun with the watchdog off stays unwatched even if it is
  // turned on later.
  if (watchdog_limit() == 0) return;
  watchdog_state& w = watchdog();
  std::lock_guard<std::mutex> guard(w.lock);
  if (!w.running) {
    try {
      // The new thread blocks on the lock held here until the launch is in the list. If it cannot
      // be created, running stays false and the next launch tries again.
      std::thread(&watchdog_loop).detach();
      w.running = true;
    } catch (const std::system_error&) {
      return;  // no watchdog, no watching
    }
  }
  w.launches.push_back(watched{&l, l.progress.load(), std::chrono::steady_clock::now()});
  l.watched = true;
  w.changed.notify_one();
}

void unwatch_launch(launch_info& l) {
  // Unwatched launches skip the lock. For the others, once this returns the watchdog holds no
  // pointer to the record.
  if (!l.watched) return;
  watchdog_state& w = watchdog();
  std::lock_guard<std::mutex> guard(w.lock);
  w.launches.erase(std::remove_if(w.launches.begin(), w.launches.end(),
                                  [&](const watched& e) { return e.launch == &l; }),
                   w.launches.end());
}

void set_watchdog(double seconds) {
  // Rounds to the nearest millisecond: 0.0015 gives 2, while 0.0004 gives 0 and so turns it off.
  // Zero, negative and NaN also give 0.
  watchdog_ms.store(seconds > 0 ? static_cast<long long>(seconds * 1000.0 + 0.5) : 0);
  watchdog_state& w = watchdog();
  // The watchdog thread reads the limit and begins its wait under this lock, so the notification
  // cannot fall between the two and be lost.
  std::lock_guard<std::mutex> guard(w.lock);
  w.changed.notify_one();
}

double watchdog_seconds() {
  return static_cast<double>(watchdog_limit()) / 1000.0;
}

void set_diagnostics(bool enabled) {
  diagnostics_state.store(enabled ? 1 : 0);
}

}  // namespace hostrt
}  // namespace ravuzav

// Device code's assert lands here as host code's does; only the calling thread tells them apart.
// assert.h declares it as never throwing, so a kernel thread is stopped without unwinding.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) {
  using namespace ravuzav::hostrt;
  launch_info* l = running_launch();
  if (l == nullptr) {
    using assert_fn = void (*)(const char*, const char*, unsigned int, const char*);
    // RTLD_NEXT finds the definition after this one in the search order, normally the C library's;
    // the lookup is done once. If there is none, the message is printed here and the process
    // aborts.
    static const assert_fn system = reinterpret_cast<assert_fn>(dlsym(RTLD_NEXT, "__assert_fail"));
    if (system != nullptr) system(assertion, file, line, function);
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, assertion);
    std::abort();
  }
  // Printed directly rather than through diagnose, so each failing thread gets its line even when
  // diagnostics are off.
  std::fprintf(stderr, "%s:%u: %s: block: [%u,%u,%u], thread: [%u,%u,%u] Assertion `%s` failed.\n",
               file, line, function, blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x, threadIdx.y,
               threadIdx.z, assertion);
  l->fail(cudaErrorAssert);
  stop_kernel_thread();
}
