// Graphs as CUDA programs build them: captured from streams (with a fork and a join through
// events) and replayed, or built node by node, instantiated, updated and replayed.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace {

__global__ void add_to(int* x, int n, int delta) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) x[i] += delta;
}

__global__ void twice_into(const int* x, int* y, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) y[i] = 2 * x[i];
}

template <class... P, class... A>
cudaError_t launch_on(cudaStream_t s, void (*kernel)(P...), int n, A... args) {
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(static_cast<unsigned>((n + 63) / 64));
  config.blockDim = dim3(64);
  config.stream = s;
  return cudaLaunchKernelEx(&config, kernel, args...);
}

std::vector<int> to_host(const int* dev, int n) {
  std::vector<int> out(static_cast<std::size_t>(n), -1);
  cudaMemcpy(out.data(), dev, n * sizeof(int), cudaMemcpyDeviceToHost);
  return out;
}

TEST(RuntimeGraphs, ACapturedForkAndJoinReplayedAHundredTimes) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int n = 300;
  int *x = nullptr, *y = nullptr;
  ASSERT_EQ(cudaMalloc(&x, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&y, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(x, 0, n * sizeof(int)), cudaSuccess);
  cudaStream_t main_stream, side;
  cudaEvent_t fork, join;
  ASSERT_EQ(cudaStreamCreateWithFlags(&main_stream, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&side, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&fork, cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&join, cudaEventDisableTiming), cudaSuccess);

  ASSERT_EQ(cudaStreamBeginCapture(main_stream, cudaStreamCaptureModeGlobal), cudaSuccess);
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  EXPECT_EQ(cudaStreamIsCapturing(main_stream, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusActive);
  int delta = 1;
  ASSERT_EQ(launch_on(main_stream, add_to, n, x, n, delta), cudaSuccess);
  delta = 50;  // the captured launch keeps the value it was given
  ASSERT_EQ(cudaEventRecord(fork, main_stream), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(side, fork, 0), cudaSuccess);
  EXPECT_EQ(cudaStreamIsCapturing(side, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusActive);
  ASSERT_EQ(launch_on(side, twice_into, n, x, y, n), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(join, side), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(main_stream, join, 0), cudaSuccess);
  unsigned long long id = 0;
  cudaGraph_t capturing = nullptr;
  std::size_t ndeps = 0;
  const cudaGraphNode_t* deps = nullptr;
  EXPECT_EQ(cudaStreamGetCaptureInfo(main_stream, &status, &id, &capturing, &deps, nullptr, &ndeps),
            cudaSuccess);
  EXPECT_NE(id, 0u);
  EXPECT_NE(capturing, nullptr);
  // The main stream now follows the side stream's kernel, the one node with an edge into it.
  cudaGraphNode_t from = nullptr, to = nullptr;
  std::size_t one = 1;
  ASSERT_EQ(cudaGraphGetEdges(capturing, &from, &to, nullptr, &one), cudaSuccess);
  ASSERT_EQ(one, 1u);
  EXPECT_NE(std::find(deps, deps + ndeps, to), deps + ndeps);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(main_stream, &graph), cudaSuccess);
  ASSERT_EQ(graph, capturing);
  EXPECT_EQ(cudaStreamIsCapturing(main_stream, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusNone);
  EXPECT_EQ(cudaStreamIsCapturing(side, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusNone);
  // Nothing ran while capturing.
  EXPECT_EQ(to_host(x, n), std::vector<int>(n, 0));

  std::size_t nodes = 0, edges = 0;
  ASSERT_EQ(cudaGraphGetNodes(graph, nullptr, &nodes), cudaSuccess);
  ASSERT_EQ(cudaGraphGetEdges(graph, nullptr, nullptr, nullptr, &edges), cudaSuccess);
  EXPECT_EQ(nodes, 2u);
  EXPECT_EQ(edges, 1u);

  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  for (int r = 0; r < 100; ++r)
    ASSERT_EQ(cudaGraphLaunch(exec, main_stream), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(main_stream), cudaSuccess);
  EXPECT_EQ(to_host(x, n), std::vector<int>(n, 100));
  EXPECT_EQ(to_host(y, n), std::vector<int>(n, 200));

  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
  cudaEventDestroy(fork);
  cudaEventDestroy(join);
  cudaStreamDestroy(main_stream);
  cudaStreamDestroy(side);
  cudaFree(x);
  cudaFree(y);
}

void begin_on(cudaStream_t s) {
  ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeRelaxed), cudaSuccess);
}

TEST(RuntimeGraphs, CaptureMisuseFailsAsTheRuntimeFailsIt) {
  RAVUZAV_REQUIRE_DEVICE();
  int* x = nullptr;
  ASSERT_EQ(cudaMalloc(&x, 64 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(x, 0, 64 * sizeof(int)), cudaSuccess);
  cudaStream_t s, other;
  cudaEvent_t e;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  cudaGraph_t g = nullptr;

  EXPECT_EQ(cudaStreamBeginCapture(cudaStreamLegacy, cudaStreamCaptureModeGlobal),
            cudaErrorStreamCaptureUnsupported);
  EXPECT_EQ(cudaStreamEndCapture(s, &g), cudaErrorIllegalState);

  // Waiting for a capturing stream is not allowed and spoils the capture.
  begin_on(s);
  EXPECT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaErrorIllegalState);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorStreamCaptureUnsupported);
  cudaStreamCaptureStatus status;
  EXPECT_EQ(cudaStreamIsCapturing(s, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusInvalidated);
  EXPECT_EQ(cudaStreamEndCapture(s, &g), cudaErrorStreamCaptureInvalidated);
  EXPECT_EQ(g, nullptr);

  // A forked stream never joined back.
  begin_on(s);
  ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(other, e, 0), cudaSuccess);
  ASSERT_EQ(launch_on(other, add_to, 64, x, 64, 1), cudaSuccess);
  EXPECT_EQ(cudaStreamEndCapture(other, &g), cudaErrorStreamCaptureUnmatched);
  EXPECT_EQ(cudaStreamEndCapture(s, &g), cudaErrorStreamCaptureUnjoined);
  EXPECT_EQ(g, nullptr);

  // An event recorded outside the capture is waited for only as an external wait: a node.
  ASSERT_EQ(cudaEventRecord(e, other), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(other), cudaSuccess);
  begin_on(s);
  EXPECT_EQ(cudaStreamWaitEvent(s, e, cudaEventWaitDefault), cudaErrorStreamCaptureIsolation);
  EXPECT_EQ(cudaStreamWaitEvent(s, e, cudaEventWaitExternal), cudaSuccess);
  EXPECT_EQ(cudaEventRecordWithFlags(e, s, cudaEventRecordExternal), cudaSuccess);
  ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
  std::size_t count = 2;
  cudaGraphNode_t made[2] = {};
  ASSERT_EQ(cudaGraphGetNodes(g, made, &count), cudaSuccess);
  ASSERT_EQ(count, 2u);
  cudaGraphNodeType types[2];
  cudaGraphNodeGetType(made[0], &types[0]);
  cudaGraphNodeGetType(made[1], &types[1]);
  EXPECT_EQ(types[0], cudaGraphNodeTypeWaitEvent);
  EXPECT_EQ(types[1], cudaGraphNodeTypeEventRecord);
  cudaGraphDestroy(g);

  cudaStreamCaptureMode mode = cudaStreamCaptureModeRelaxed;
  EXPECT_EQ(cudaThreadExchangeStreamCaptureMode(&mode), cudaSuccess);
  EXPECT_EQ(mode, cudaStreamCaptureModeGlobal);
  EXPECT_EQ(cudaThreadExchangeStreamCaptureMode(&mode), cudaSuccess);
  EXPECT_EQ(mode, cudaStreamCaptureModeRelaxed);
  cudaGetLastError();
  EXPECT_EQ(to_host(x, 64), std::vector<int>(64, 0));  // nothing captured ran
  cudaEventDestroy(e);
  cudaStreamDestroy(s);
  cudaStreamDestroy(other);
  cudaFree(x);
}

struct host_seen {
  const int* values = nullptr;
  int n = 0;
  std::vector<long> sums;  // one per run of the host node
};

void sum_values(void* p) {
  auto* h = static_cast<host_seen*>(p);
  long s = 0;
  for (int i = 0; i < h->n; ++i)
    s += h->values[i];
  h->sums.push_back(s);
}

// memset(3) -> add(delta) -> child{ add(10) } -> copy to host -> host node, with a record
// node beside the copy and an empty node joining both at the end.
struct built {
  cudaGraph_t graph = nullptr;
  cudaGraphNode_t kernel = nullptr;
};

built build(int* buffer, int n, int* delta, int* host_out, host_seen* seen, cudaEvent_t done) {
  built b;
  cudaGraphCreate(&b.graph, 0);
  cudaGraphNode_t set, copy, host, child_node, record, end;
  cudaMemsetParams fill = {};
  fill.dst = buffer;
  fill.value = 3;
  fill.elementSize = sizeof(int);
  fill.width = static_cast<std::size_t>(n);
  fill.height = 1;
  EXPECT_EQ(cudaGraphAddMemsetNode(&set, b.graph, nullptr, 0, &fill), cudaSuccess);
  void* args[] = {&buffer, &n, delta};
  cudaKernelNodeParams k = {};
  k.func = reinterpret_cast<void*>(add_to);
  k.gridDim = dim3(static_cast<unsigned>((n + 63) / 64));
  k.blockDim = dim3(64);
  k.kernelParams = args;
  EXPECT_EQ(cudaGraphAddKernelNode(&b.kernel, b.graph, &set, 1, &k), cudaSuccess);
  cudaGraph_t child;
  cudaGraphCreate(&child, 0);
  int ten = 10;
  void* child_args[] = {&buffer, &n, &ten};
  k.kernelParams = child_args;
  cudaGraphNode_t inner;
  EXPECT_EQ(cudaGraphAddKernelNode(&inner, child, nullptr, 0, &k), cudaSuccess);
  EXPECT_EQ(cudaGraphAddChildGraphNode(&child_node, b.graph, &b.kernel, 1, child), cudaSuccess);
  cudaGraphDestroy(child);  // the node holds its own copy
  EXPECT_EQ(cudaGraphAddMemcpyNode1D(&copy, b.graph, &child_node, 1, host_out, buffer,
                                     n * sizeof(int), cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(cudaGraphAddEventRecordNode(&record, b.graph, &child_node, 1, done), cudaSuccess);
  cudaHostNodeParams h = {sum_values, seen};
  EXPECT_EQ(cudaGraphAddHostNode(&host, b.graph, &copy, 1, &h), cudaSuccess);
  const cudaGraphNode_t last[] = {host, record};
  EXPECT_EQ(cudaGraphAddEmptyNode(&end, b.graph, last, 2), cudaSuccess);
  return b;
}

TEST(RuntimeGraphs, AnExplicitGraphRunsItsNodesInOrderAndTakesUpdates) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaFuncAttributes attr;
  ASSERT_EQ(cudaFuncGetAttributes(&attr, add_to), cudaSuccess);  // names the kernel's type
  constexpr int n = 200;
  std::vector<int> out(n, -1);
  host_seen seen{out.data(), n, {}};
  cudaEvent_t done;
  ASSERT_EQ(cudaEventCreateWithFlags(&done, cudaEventDisableTiming), cudaSuccess);
  int* buffer = nullptr;
  ASSERT_EQ(cudaMalloc(&buffer, n * sizeof(int)), cudaSuccess);
  int delta = 1;
  built b = build(buffer, n, &delta, out.data(), &seen, done);
  delta = 1000;  // the node copied its arguments when it was made

  cudaGraphNodeType type;
  ASSERT_EQ(cudaGraphNodeGetType(b.kernel, &type), cudaSuccess);
  EXPECT_EQ(type, cudaGraphNodeTypeKernel);
  std::size_t nodes = 0, roots = 0, edges = 0;
  ASSERT_EQ(cudaGraphGetNodes(b.graph, nullptr, &nodes), cudaSuccess);
  ASSERT_EQ(cudaGraphGetRootNodes(b.graph, nullptr, &roots), cudaSuccess);
  ASSERT_EQ(cudaGraphGetEdges(b.graph, nullptr, nullptr, nullptr, &edges), cudaSuccess);
  EXPECT_EQ(nodes, 7u);
  EXPECT_EQ(roots, 1u);
  EXPECT_EQ(edges, 7u);
  std::vector<cudaGraphNode_t> all(nodes);
  ASSERT_EQ(cudaGraphGetNodes(b.graph, all.data(), &nodes), cudaSuccess);
  std::vector<cudaGraphNodeType> types;
  for (cudaGraphNode_t node : all) {
    cudaGraphNodeGetType(node, &type);
    types.push_back(type);
  }
  EXPECT_EQ(types, (std::vector<cudaGraphNodeType>{cudaGraphNodeTypeMemset, cudaGraphNodeTypeKernel,
                                                   cudaGraphNodeTypeGraph, cudaGraphNodeTypeMemcpy,
                                                   cudaGraphNodeTypeEventRecord,
                                                   cudaGraphNodeTypeHost, cudaGraphNodeTypeEmpty}));

  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaGraphExec_t exec;
  ASSERT_EQ(cudaGraphInstantiateWithFlags(&exec, b.graph, cudaGraphInstantiateFlagAutoFreeOnLaunch),
            cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(done), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(out, std::vector<int>(n, 3 + 1 + 10));
  ASSERT_EQ(seen.sums, (std::vector<long>{14L * n}));

  // The same shape with another delta: the instantiated graph takes its parameters.
  int other_delta = 5;
  built same = build(buffer, n, &other_delta, out.data(), &seen, done);
  cudaGraphExecUpdateResultInfo info;
  ASSERT_EQ(cudaGraphExecUpdate(exec, same.graph, &info), cudaSuccess);
  EXPECT_EQ(info.result, cudaGraphExecUpdateSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(out, std::vector<int>(n, 3 + 5 + 10));

  // One node's parameters, then a graph of another shape, which the update refuses.
  int seven = 7, count = n;
  void* args[] = {&buffer, &count, &seven};
  cudaKernelNodeParams k = {};
  k.func = reinterpret_cast<void*>(add_to);
  k.gridDim = dim3((n + 63) / 64);
  k.blockDim = dim3(64);
  k.kernelParams = args;
  ASSERT_EQ(cudaGraphExecKernelNodeSetParams(exec, same.kernel, &k), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(out, std::vector<int>(n, 3 + 7 + 10));
  cudaGraphNode_t extra;
  ASSERT_EQ(cudaGraphAddEmptyNode(&extra, same.graph, nullptr, 0), cudaSuccess);
  EXPECT_EQ(cudaGraphExecUpdate(exec, same.graph, &info), cudaErrorGraphExecUpdateFailure);
  EXPECT_EQ(info.result, cudaGraphExecUpdateErrorTopologyChanged);
  cudaGetLastError();

  // A clone runs as the original does.
  cudaGraph_t clone;
  cudaGraphExec_t clone_exec;
  ASSERT_EQ(cudaGraphClone(&clone, b.graph), cudaSuccess);
  ASSERT_EQ(cudaGraphInstantiate(&clone_exec, clone, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(clone_exec, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(out, std::vector<int>(n, 3 + 1 + 10));
  EXPECT_EQ(seen.sums.size(), 4u);

  cudaGraphExecDestroy(clone_exec);
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(clone);
  cudaGraphDestroy(same.graph);
  cudaGraphDestroy(b.graph);
  cudaEventDestroy(done);
  cudaStreamDestroy(s);
  cudaFree(buffer);
}

// An allocation node's memory has one address for every launch of the graph.
TEST(RuntimeGraphs, AllocationNodesServeEveryLaunch) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int n = 64;
  cudaGraph_t g;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  cudaMemAllocNodeParams alloc = {};
  alloc.poolProps.allocType = cudaMemAllocationTypePinned;
  alloc.poolProps.location.type = cudaMemLocationTypeDevice;
  cudaGetDevice(&alloc.poolProps.location.id);
  alloc.bytesize = n * sizeof(int);
  cudaGraphNode_t a, set, copy, release;
  ASSERT_EQ(cudaGraphAddMemAllocNode(&a, g, nullptr, 0, &alloc), cudaSuccess);
  ASSERT_NE(alloc.dptr, nullptr);
  cudaMemsetParams fill = {};
  fill.dst = alloc.dptr;
  fill.value = 0x0102;
  fill.elementSize = 2;
  fill.width = 2 * n;
  fill.height = 1;
  ASSERT_EQ(cudaGraphAddMemsetNode(&set, g, &a, 1, &fill), cudaSuccess);
  std::vector<int> out(n, 0);
  ASSERT_EQ(cudaGraphAddMemcpyNode1D(&copy, g, &set, 1, out.data(), alloc.dptr, n * sizeof(int),
                                     cudaMemcpyDeviceToHost),
            cudaSuccess);
  ASSERT_EQ(cudaGraphAddMemFreeNode(&release, g, &copy, 1, alloc.dptr), cudaSuccess);
  cudaGraphExec_t exec;
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  for (int r = 0; r < 2; ++r) {
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(cudaGraphLaunch(exec, cudaStreamPerThread), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    EXPECT_EQ(out, std::vector<int>(n, 0x01020102)) << "launch " << r;
  }
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(g);
}

TEST(RuntimeGraphs, EdgesAreCheckedAndACycleIsNotInstantiated) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaGraph_t g;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  cudaGraphNode_t a, b;
  ASSERT_EQ(cudaGraphAddEmptyNode(&a, g, nullptr, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphAddEmptyNode(&b, g, &a, 1), cudaSuccess);
  EXPECT_EQ(cudaGraphAddDependencies(g, &a, &b, nullptr, 1), cudaErrorInvalidValue);  // twice
  EXPECT_EQ(cudaGraphAddDependencies(g, &a, &a, nullptr, 1), cudaErrorInvalidValue);
  cudaGraph_t elsewhere;
  ASSERT_EQ(cudaGraphCreate(&elsewhere, 0), cudaSuccess);
  cudaGraphNode_t foreign;
  EXPECT_EQ(cudaGraphAddEmptyNode(&foreign, elsewhere, &a, 1), cudaErrorInvalidValue);
  std::size_t edges = 0;
  ASSERT_EQ(cudaGraphGetEdges(g, nullptr, nullptr, nullptr, &edges), cudaSuccess);
  EXPECT_EQ(edges, 1u);
  ASSERT_EQ(cudaGraphAddDependencies(g, &b, &a, nullptr, 1), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  EXPECT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaErrorInvalidValue);
  EXPECT_EQ(exec, nullptr);
  cudaGraphConditionalHandle handle;
  EXPECT_EQ(cudaGraphConditionalHandleCreate(&handle, g, 1, 0), cudaErrorNotSupported);
  cudaGetLastError();
  cudaGraphDestroy(elsewhere);
  cudaGraphDestroy(g);
}

TEST(RuntimeGraphs, TheDotFileShowsEveryNodeAndEdge) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaGraph_t g;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  cudaGraphNode_t a, b, c;
  ASSERT_EQ(cudaGraphAddEmptyNode(&a, g, nullptr, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphAddEmptyNode(&b, g, &a, 1), cudaSuccess);
  const cudaGraphNode_t both[] = {a, b};
  ASSERT_EQ(cudaGraphAddEmptyNode(&c, g, both, 2), cudaSuccess);
  const std::string path = ::testing::TempDir() + "ravuzav_graph.dot";
  ASSERT_EQ(cudaGraphDebugDotPrint(g, path.c_str(), cudaGraphDebugDotFlagsVerbose), cudaSuccess);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string dot = text.str();
  EXPECT_EQ(dot.rfind("digraph", 0), 0u) << dot;
  std::size_t arrows = 0;
  for (std::size_t at = dot.find("->"); at != std::string::npos; at = dot.find("->", at + 2))
    ++arrows;
  EXPECT_EQ(arrows, 3u) << dot;
  EXPECT_NE(dot.find("label="), std::string::npos) << dot;
  std::remove(path.c_str());
  cudaGraphDestroy(g);
}

// A capture under way on another host thread: begun there, ended there when told to.
struct capture_elsewhere {
  std::atomic<int> step{0};  // 1: begun; 2: told to end; 3: ended
  cudaError_t ended = cudaErrorUnknown;
  std::thread thread;
  capture_elsewhere(cudaStream_t s, cudaStreamCaptureMode mode)
      : thread([this, s, mode] {
          cudaStreamBeginCapture(s, mode);
          step = 1;
          while (step != 2)
            std::this_thread::yield();
          cudaGraph_t g = nullptr;
          ended = cudaStreamEndCapture(s, &g);
          if (g != nullptr) cudaGraphDestroy(g);
          step = 3;
        }) {
    while (step != 1)
      std::this_thread::yield();
  }
  cudaError_t end() {
    step = 2;
    thread.join();
    return ended;
  }
};

// What the unsafe calls below use: made before any capture begins.
struct unsafe_scratch {
  int* d = nullptr;
  int* h = nullptr;
  void* spare = nullptr;  // for cudaFree
  cudaStream_t idle = nullptr;
  cudaEvent_t done = nullptr;
  std::vector<void*> device_later, host_later;
};

// While a capture that is not relaxed is under way, potentially unsafe calls of the threads its
// mode covers are refused and spoil the capture: the capturing thread's own unless its mode is
// relaxed, and, for a global capture, those of every thread whose mode is global.
TEST(RuntimeGraphs, CaptureModesDecideWhoseUnsafeCallsAreRefused) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr auto global = cudaStreamCaptureModeGlobal;
  constexpr auto thread_local_mode = cudaStreamCaptureModeThreadLocal;
  constexpr auto relaxed = cudaStreamCaptureModeRelaxed;
  struct Situation {
    const char* what;
    cudaStreamCaptureMode capture;
    bool elsewhere;                // begun by another host thread
    cudaStreamCaptureMode caller;  // the calling thread's own mode
    bool refused;
  };
  const Situation situations[] = {
      {"own global capture", global, false, global, true},
      {"own thread-local capture", thread_local_mode, false, global, true},
      {"own thread-local capture, caller thread-local", thread_local_mode, false, thread_local_mode,
       true},
      {"own relaxed capture", relaxed, false, global, false},
      {"own global capture, caller relaxed", global, false, relaxed, false},
      {"another thread's global capture", global, true, global, true},
      {"another thread's global capture, caller thread-local", global, true, thread_local_mode,
       false},
      {"another thread's thread-local capture", thread_local_mode, true, global, false},
      {"another thread's relaxed capture", relaxed, true, global, false},
  };
  struct Call {
    const char* name;
    cudaError_t (*run)(unsafe_scratch&);
  };
  const Call calls[] = {
      {"cudaMalloc",
       [](unsafe_scratch& u) {
         void* p = nullptr;
         const cudaError_t e = cudaMalloc(&p, 64);
         if (p != nullptr) u.device_later.push_back(p);
         return e;
       }},
      {"cudaMallocHost",
       [](unsafe_scratch& u) {
         void* p = nullptr;
         const cudaError_t e = cudaMallocHost(&p, 64);
         if (p != nullptr) u.host_later.push_back(p);
         return e;
       }},
      {"cudaFree",
       [](unsafe_scratch& u) {
         const cudaError_t e = cudaFree(u.spare);
         if (e == cudaSuccess) u.spare = nullptr;
         return e;
       }},
      {"cudaMemcpy",
       [](unsafe_scratch& u) { return cudaMemcpy(u.d, u.h, 64, cudaMemcpyHostToDevice); }},
      {"cudaMemset", [](unsafe_scratch& u) { return cudaMemset(u.d, 0, 64); }},
      {"cudaDeviceSynchronize", [](unsafe_scratch&) { return cudaDeviceSynchronize(); }},
      {"cudaStreamSynchronize of a blocking stream",
       [](unsafe_scratch& u) { return cudaStreamSynchronize(u.idle); }},
      {"cudaStreamQuery of a blocking stream",
       [](unsafe_scratch& u) { return cudaStreamQuery(u.idle); }},
      {"cudaEventSynchronize", [](unsafe_scratch& u) { return cudaEventSynchronize(u.done); }},
      {"cudaEventQuery", [](unsafe_scratch& u) { return cudaEventQuery(u.done); }},
  };
  unsafe_scratch u;
  ASSERT_EQ(cudaMalloc(&u.d, 64), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&u.h, 64), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&u.idle), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&u.done), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(u.done, u.idle), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(u.done), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  for (const Situation& c : situations)
    for (const Call& call : calls) {
      if (u.spare == nullptr) {
        ASSERT_EQ(cudaMalloc(&u.spare, 64), cudaSuccess);
      }
      std::unique_ptr<capture_elsewhere> other;
      if (c.elsewhere) {
        other.reset(new capture_elsewhere(s, c.capture));
      } else {
        ASSERT_EQ(cudaStreamBeginCapture(s, c.capture), cudaSuccess);
      }
      cudaStreamCaptureMode mode = c.caller;
      ASSERT_EQ(cudaThreadExchangeStreamCaptureMode(&mode), cudaSuccess);
      const cudaError_t got = call.run(u);
      ASSERT_EQ(cudaThreadExchangeStreamCaptureMode(&mode), cudaSuccess);
      cudaError_t ended;
      if (other) {
        ended = other->end();
      } else {
        cudaGraph_t g = nullptr;
        ended = cudaStreamEndCapture(s, &g);
        if (g != nullptr) cudaGraphDestroy(g);
      }
      EXPECT_EQ(got, c.refused ? cudaErrorStreamCaptureUnsupported : cudaSuccess)
          << call.name << " under " << c.what;
      EXPECT_EQ(ended, c.refused ? cudaErrorStreamCaptureInvalidated : cudaSuccess)
          << call.name << " under " << c.what;
      cudaGetLastError();
    }
  for (void* p : u.device_later)
    cudaFree(p);
  for (void* p : u.host_later)
    cudaFreeHost(p);
  cudaFree(u.spare);
  cudaFree(u.d);
  cudaFreeHost(u.h);
  cudaEventDestroy(u.done);
  cudaStreamDestroy(u.idle);
  cudaStreamDestroy(s);
}

// Refused in every mode, relaxed included: the legacy stream while a blocking stream captures
// (it would wait for the capture), waiting for an event recorded in the capture, and ending a
// capture that is not relaxed from another thread.
TEST(RuntimeGraphs, TheLegacyStreamAndCapturedEventsAreRefusedInEveryMode) {
  RAVUZAV_REQUIRE_DEVICE();
  int* x = nullptr;
  ASSERT_EQ(cudaMalloc(&x, 64 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(x, 0, 64 * sizeof(int)), cudaSuccess);
  static int* target;
  target = x;
  static cudaEvent_t recorded;
  ASSERT_EQ(cudaEventCreate(&recorded), cudaSuccess);
  struct Case {
    const char* what;
    unsigned capturing_flags;
    cudaError_t (*run)(cudaStream_t capturing);
    cudaError_t want;
  };
  const Case cases[] = {
      {"a launch on the legacy stream", cudaStreamDefault,
       [](cudaStream_t) { return launch_on(cudaStreamLegacy, add_to, 64, target, 64, 1); },
       cudaErrorStreamCaptureImplicit},
      {"cudaStreamSynchronize(0)", cudaStreamDefault,
       [](cudaStream_t) { return cudaStreamSynchronize(0); }, cudaErrorStreamCaptureImplicit},
      {"cudaStreamQuery(0)", cudaStreamDefault, [](cudaStream_t) { return cudaStreamQuery(0); },
       cudaErrorStreamCaptureImplicit},
      {"a synchronous copy", cudaStreamDefault,
       [](cudaStream_t) {
         int v = 1;
         return cudaMemcpy(target, &v, sizeof v, cudaMemcpyHostToDevice);
       },
       cudaErrorStreamCaptureImplicit},
      {"a launch on the legacy stream beside a non-blocking capture", cudaStreamNonBlocking,
       [](cudaStream_t) {
         const cudaError_t e = launch_on(cudaStreamLegacy, add_to, 64, target, 64, 1);
         cudaDeviceSynchronize();
         return e;
       },
       cudaSuccess},
      {"cudaEventQuery of a captured record", cudaStreamNonBlocking,
       [](cudaStream_t s) {
         cudaEventRecord(recorded, s);
         return cudaEventQuery(recorded);
       },
       cudaErrorCapturedEvent},
      {"cudaEventSynchronize of a captured record", cudaStreamNonBlocking,
       [](cudaStream_t s) {
         cudaEventRecord(recorded, s);
         return cudaEventSynchronize(recorded);
       },
       cudaErrorCapturedEvent},
  };
  for (const Case& c : cases) {
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, c.capturing_flags), cudaSuccess);
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeRelaxed), cudaSuccess);
    EXPECT_EQ(c.run(s), c.want) << c.what;
    cudaGraph_t g = nullptr;
    EXPECT_EQ(cudaStreamEndCapture(s, &g),
              c.want == cudaSuccess ? cudaSuccess : cudaErrorStreamCaptureInvalidated)
        << c.what;
    if (g != nullptr) cudaGraphDestroy(g);
    cudaStreamDestroy(s);
    cudaGetLastError();
  }
  std::vector<int> want(64, 1);  // the one launch beside the non-blocking capture
  EXPECT_EQ(to_host(x, 64), want);

  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  for (cudaStreamCaptureMode mode : {cudaStreamCaptureModeGlobal, cudaStreamCaptureModeRelaxed}) {
    capture_elsewhere other(s, mode);
    cudaGraph_t g = nullptr;
    const cudaError_t here = cudaStreamEndCapture(s, &g);
    if (g != nullptr) cudaGraphDestroy(g);
    const cudaError_t there = other.end();
    if (mode == cudaStreamCaptureModeGlobal) {
      EXPECT_EQ(here, cudaErrorStreamCaptureWrongThread);
      EXPECT_EQ(there, cudaSuccess);
    } else {
      EXPECT_EQ(here, cudaSuccess);
      EXPECT_EQ(there, cudaErrorIllegalState);
    }
  }
  cudaGetLastError();
  cudaStreamDestroy(s);
  cudaEventDestroy(recorded);
  cudaFree(x);
}

}  // namespace
