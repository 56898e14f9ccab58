#pragma once
// What a rewritten `kernel<<<grid, block, shared, stream>>>(args...)` becomes:
//   (__ravuzav_launch(grid, block, shared, stream)(args...) | site_of("kernel", site, probe))
// site calls the kernel by name with the thread's copy of the arguments, so it is a distinct
// callable per launch site that the runner can inline; probe hands the kernel, resolved as far
// as its name allows, to kernel_probe, which tells its address and parameter types.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ravuzav/hostrt/grid.hpp"

namespace ravuzav {
namespace hostrt {

template <class... P>
struct typed_kernel {
  void (*entry)(P...);
};

// Resolves a kernel name against a call with arguments of types A: first the overload or
// specialisation that takes exactly A, then the only one the name has.
template <class... A>
struct kernel_probe {
  typed_kernel<A...> operator()(void (*f)(A...)) const { return {f}; }
  template <class... P>
  typed_kernel<P...> operator()(void (*f)(P...)) const {
    return {f};
  }
};

// The site and a copy of the arguments go with the launch, so a queued or captured launch
// holds its own.
template <class Site, class Params>
void run_site(const char* name, const void* entry, Site& site, Params& params, extent grid,
              extent block, std::size_t shared, cudaStream_t stream) {
  const launch_request request{entry, grid, block, shared, name};
  cudaError_t fault = cudaSuccess;
  {
    const running_work running;
    const void* pointers[std::tuple_size<Params>::value + 1] = {};
    const int n = argument_pointers(params, pointers);
    const launch_plan plan = begin_launch(request, pointers, n);
    if (!plan.run && plan.fault == cudaSuccess) return;
    fault = plan.fault;
  }
  if (fault != cudaSuccess) {
    record_launch_error(issue_work(
        stream, work_kind::kernel, [fault] { fail_launch(fault); }, entry));
    return;
  }
  const dim3 g = grid.dims, b = block.dims;
  auto work = make_kernel_work(std::move(params), [request, site, g, b, shared](Params& p) {
    const running_work running;
    const std::uint64_t nblocks = std::uint64_t{g.x} * g.y * g.z;
    grid_call<Site, Params> call{site, &p, g, b, shared};
    run_launch(request, nblocks, &decltype(call)::run_blocks, &call, 4,
               std::uint64_t{b.x} * b.y * b.z);
  });
  const launch_shape shape{g, b, shared, &copy_work_args<decltype(work)>};
  record_launch_error(issue_work(stream, work_kind::kernel, std::move(work), entry, &shape));
}

template <class Site, class Probe>
struct launch_site {
  const char* name;
  Site site;
  Probe probe;
};

template <class Site, class Probe>
launch_site<Site, Probe> site_of(const char* name, Site site, Probe probe) {
  return {name, site, probe};
}

struct launch_config {
  extent grid, block;
  std::size_t shared;
  cudaStream_t stream;
};

// The arguments as the launch expression gave them; they live to the end of the expression,
// which is where the launch happens.
template <class... A>
struct launch_arguments {
  launch_config config;
  std::tuple<A&&...> args;
};

struct launch_configured : launch_config {
  template <class... A>
  launch_arguments<A...> operator()(A&&... args) const {
    return {*this, std::forward_as_tuple(std::forward<A>(args)...)};
  }
};

// An argument as the parameter receives it: an implicit conversion, as in a call. A null
// pointer constant (0, NULL) has become an integer on its way here, so an integer for a pointer
// becomes that address: null for 0, and any other value one that the pointer checks refuse.
template <class T, class A>
T parameter_value(A&& a) {
  if constexpr (std::is_pointer<T>::value && std::is_integral<std::decay_t<A>>::value) {
    return reinterpret_cast<T>(static_cast<std::uintptr_t>(a));
  } else {
    T v = std::forward<A>(a);
    return v;
  }
}

template <class Site, class Kernel, class Args, std::size_t... I>
void launch_converted(const launch_config& c, const char* name, Site& site, const void* entry,
                      Args& args, std::index_sequence<I...>) {
  using params_t = std::tuple<std::decay_t<std::tuple_element_t<I, Kernel>>...>;
  params_t params(
      parameter_value<std::tuple_element_t<I, params_t>>(std::get<I>(std::move(args)))...);
  run_site(name, entry, site, params, c.grid, c.block, c.shared, c.stream);
}

// Known parameters take the arguments once, converted as the launch converts them; with fewer
// arguments than parameters the defaults fill in at each call.
template <class Site, class Params, class Args, class... P>
void launch_resolved(const launch_config& c, const char* name, Site& site,
                     typed_kernel<P...> kernel, Args& args) {
  const void* entry = reinterpret_cast<const void*>(kernel.entry);
  constexpr std::size_t n = std::tuple_size<Args>::value;
  if constexpr (n <= sizeof...(P)) {
    launch_converted<Site, std::tuple<P...>>(c, name, site, entry, args,
                                             std::make_index_sequence<n>{});
  } else {
    Params params(std::move(args));  // too many arguments: the call says so
    run_site(name, entry, site, params, c.grid, c.block, c.shared, c.stream);
  }
}

template <class... A, class Site, class Probe>
void operator|(launch_arguments<A...>&& call, launch_site<Site, Probe> s) {
  const launch_config& c = call.config;
  if (in_kernel_thread()) {
    // A launch in device code runs once its parent grid is done, with the arguments as given.
    std::tuple<std::decay_t<A>...> values(std::move(call.args));
    defer_launch(
        [config = c, values = std::move(values), s]() mutable {
          launch_configured again{config};
          again.stream = 0;
          std::apply([&](auto&... v) { again(v...) | s; }, values);
        },
        c.stream);
    return;
  }
  if (const cudaError_t e = check_stream(c.stream); e != cudaSuccess) {
    record_launch_error(e);
    return;
  }
  using params_t = std::tuple<std::decay_t<A>...>;
  using probe_t = kernel_probe<std::decay_t<A>...>;
  if constexpr (std::is_invocable<Probe&, probe_t>::value) {
    launch_resolved<Site, params_t>(c, s.name, s.site, s.probe(probe_t{}), call.args);
  } else {
    params_t params(std::move(call.args));
    run_site(s.name, nullptr, s.site, params, c.grid, c.block, c.shared, c.stream);
  }
}

}  // namespace hostrt
}  // namespace ravuzav

// The configuration of a rewritten launch, `kernel<<<grid, block, shared, stream>>>`; short,
// so that the columns of the user's line move little.
template <class G, class B>
ravuzav::hostrt::launch_configured __ravuzav_launch(G grid, B block, std::size_t shared = 0,
                                                    cudaStream_t stream = 0) {
  return {{ravuzav::hostrt::launch_extent(grid), ravuzav::hostrt::launch_extent(block), shared,
           stream}};
}
