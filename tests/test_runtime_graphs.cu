// Graphs as CUDA programs build them: captured from streams (with a fork and a join through
// events) and replayed, or built node by node, instantiated, updated and replayed.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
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

// add_to over n values, with args its arguments.
cudaKernelNodeParams add_to_node(int n, void** args) {
  cudaKernelNodeParams k = {};
  k.func = reinterpret_cast<void*>(add_to);
  k.gridDim = dim3(static_cast<unsigned>((n + 63) / 64));
  k.blockDim = dim3(64);
  k.kernelParams = args;
  return k;
}

std::vector<int> to_host(const int* dev, int n) {
  std::vector<int> out(static_cast<std::size_t>(n), -1);
  cudaMemcpy(out.data(), dev, n * sizeof(int), cudaMemcpyDeviceToHost);
  return out;
}

// The DOT file cudaGraphDebugDotPrint writes of g, read back.
std::string dot_of(cudaGraph_t g, const char* file, unsigned flags) {
  const std::string path = ::testing::TempDir() + file;
  EXPECT_EQ(cudaGraphDebugDotPrint(g, path.c_str(), flags), cudaSuccess);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  return text.str();
}

// Ends the capture on s, destroying the graph it made, if any.
cudaError_t end_capture(cudaStream_t s) {
  cudaGraph_t g = nullptr;
  const cudaError_t e = cudaStreamEndCapture(s, &g);
  if (g != nullptr) cudaGraphDestroy(g);
  return e;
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

// A captured launch's node gives back its configuration and its own copies of the arguments,
// and those parameters, changed and set again, are what the node then runs with.
TEST(RuntimeGraphs, ACapturedKernelNodeShowsItsParametersAndTakesThemBack) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int n = 300;
  int* x = nullptr;
  ASSERT_EQ(cudaMalloc(&x, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(x, 0, n * sizeof(int)), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  begin_on(s);
  int delta = 3;
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(5);
  config.blockDim = dim3(64);
  config.dynamicSmemBytes = 128;
  config.stream = s;
  ASSERT_EQ(cudaLaunchKernelEx(&config, add_to, x, n, delta), cudaSuccess);
  delta = 40;
  cudaGraph_t g = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(s, &g), cudaSuccess);
  cudaGraphNode_t node = nullptr;
  std::size_t count = 1;
  ASSERT_EQ(cudaGraphGetNodes(g, &node, &count), cudaSuccess);
  ASSERT_EQ(count, 1u);

  cudaKernelNodeParams got = {};
  ASSERT_EQ(cudaGraphKernelNodeGetParams(node, &got), cudaSuccess);
  EXPECT_EQ(got.func, reinterpret_cast<void*>(add_to));
  EXPECT_EQ(got.gridDim.x, 5u);
  EXPECT_EQ(got.blockDim.x, 64u);
  EXPECT_EQ(got.sharedMemBytes, 128u);
  EXPECT_EQ(got.extra, nullptr);
  ASSERT_NE(got.kernelParams, nullptr);
  EXPECT_EQ(*static_cast<int**>(got.kernelParams[0]), x);
  EXPECT_EQ(*static_cast<int*>(got.kernelParams[1]), n);
  EXPECT_EQ(*static_cast<int*>(got.kernelParams[2]), 3);
  EXPECT_NE(got.kernelParams[2], static_cast<void*>(&delta));

  cudaGraphExec_t as_captured = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&as_captured, g, 0), cudaSuccess);
  // A write through kernelParams changes the copy shown, not the launch.
  *static_cast<int*>(got.kernelParams[2]) = 1000;
  ASSERT_EQ(cudaGraphLaunch(as_captured, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(to_host(x, n), std::vector<int>(n, 3));

  int new_delta = 20;
  void* args[] = {got.kernelParams[0], got.kernelParams[1], &new_delta};
  got.kernelParams = args;
  ASSERT_EQ(cudaGraphKernelNodeSetParams(node, &got), cudaSuccess);
  cudaGraphExec_t changed = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&changed, g, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(changed, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(to_host(x, n), std::vector<int>(n, 23));

  cudaGraphExecDestroy(as_captured);
  cudaGraphExecDestroy(changed);
  cudaGraphDestroy(g);
  cudaStreamDestroy(s);
  cudaFree(x);
}

// Capture into a graph the caller made: after the nodes it names, returned by the end of the
// capture as the same graph, and left as it was when the capture fails.
TEST(RuntimeGraphs, CaptureIntoAnExistingGraphFollowsTheGivenNodes) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int n = 256;
  int *x = nullptr, *y = nullptr;
  ASSERT_EQ(cudaMalloc(&x, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&y, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(x, 0, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(y, 0, n * sizeof(int)), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  cudaGraph_t g = nullptr, elsewhere = nullptr;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphCreate(&elsewhere, 0), cudaSuccess);
  cudaFuncAttributes attr;
  ASSERT_EQ(cudaFuncGetAttributes(&attr, add_to), cudaSuccess);  // names the kernel's type
  int num = n, delta = 5;
  void* args[] = {&x, &num, &delta};
  const cudaKernelNodeParams k = add_to_node(n, args);
  cudaGraphNode_t first = nullptr, stranger = nullptr;
  ASSERT_EQ(cudaGraphAddKernelNode(&first, g, nullptr, 0, &k), cudaSuccess);
  ASSERT_EQ(cudaGraphAddEmptyNode(&stranger, elsewhere, nullptr, 0), cudaSuccess);

  cudaGraphEdgeData programmatic = {};
  programmatic.type = 1;  // cudaGraphDependencyTypeProgrammatic
  struct refused {
    cudaStream_t stream;
    cudaGraph_t graph;
    const cudaGraphNode_t* deps;
    const cudaGraphEdgeData* data;
    std::size_t ndeps;
    int mode;
    cudaError_t error;
  };
  const refused cases[] = {
      {s, nullptr, nullptr, nullptr, 0, cudaStreamCaptureModeGlobal, cudaErrorInvalidValue},
      {s, g, nullptr, nullptr, 1, cudaStreamCaptureModeGlobal, cudaErrorInvalidValue},
      {s, g, &stranger, nullptr, 1, cudaStreamCaptureModeGlobal, cudaErrorInvalidValue},
      {s, g, &first, &programmatic, 1, cudaStreamCaptureModeGlobal, cudaErrorInvalidValue},
      {s, g, &first, nullptr, 1, 7, cudaErrorInvalidValue},
      {cudaStreamLegacy, g, &first, nullptr, 1, cudaStreamCaptureModeGlobal,
       cudaErrorStreamCaptureUnsupported},
  };
  for (const refused& c : cases) {
    EXPECT_EQ(cudaStreamBeginCaptureToGraph(c.stream, c.graph, c.deps, c.data, c.ndeps,
                                            static_cast<cudaStreamCaptureMode>(c.mode)),
              c.error)
        << "case " << (&c - cases);
    cudaStreamCaptureStatus status;
    EXPECT_EQ(cudaStreamIsCapturing(s, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusNone);
  }
  cudaGetLastError();

  ASSERT_EQ(cudaStreamBeginCaptureToGraph(s, g, &first, nullptr, 1, cudaStreamCaptureModeGlobal),
            cudaSuccess);
  EXPECT_EQ(cudaStreamBeginCaptureToGraph(s, g, &first, nullptr, 1, cudaStreamCaptureModeGlobal),
            cudaErrorIllegalState);
  cudaStreamCaptureStatus status;
  cudaGraph_t capturing = nullptr;
  const cudaGraphNode_t* deps = nullptr;
  std::size_t ndeps = 0;
  ASSERT_EQ(cudaStreamGetCaptureInfo(s, &status, nullptr, &capturing, &deps, nullptr, &ndeps),
            cudaSuccess);
  EXPECT_EQ(capturing, g);
  ASSERT_EQ(ndeps, 1u);
  EXPECT_EQ(deps[0], first);
  ASSERT_EQ(launch_on(s, twice_into, n, x, y, n), cudaSuccess);
  cudaGraph_t ended = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(s, &ended), cudaSuccess);
  EXPECT_EQ(ended, g);
  std::size_t count = 2;
  cudaGraphNode_t nodes[2] = {};
  ASSERT_EQ(cudaGraphGetNodes(g, nodes, &count), cudaSuccess);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(nodes[0], first);
  cudaGraphNode_t before = nullptr;
  std::size_t one = 1;
  ASSERT_EQ(cudaGraphNodeGetDependencies(nodes[1], &before, nullptr, &one), cudaSuccess);
  ASSERT_EQ(one, 1u);
  EXPECT_EQ(before, first);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(to_host(y, n), std::vector<int>(n, 10));  // the doubling saw the addition

  // A capture spoilt on the way keeps none of its nodes and the caller keeps the graph.
  ASSERT_EQ(cudaStreamBeginCaptureToGraph(s, g, nodes, nullptr, 2, cudaStreamCaptureModeRelaxed),
            cudaSuccess);
  ASSERT_EQ(launch_on(s, add_to, n, x, n, 1), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorStreamCaptureUnsupported);
  ended = g;
  EXPECT_EQ(cudaStreamEndCapture(s, &ended), cudaErrorStreamCaptureInvalidated);
  EXPECT_EQ(ended, nullptr);
  count = 0;
  ASSERT_EQ(cudaGraphGetNodes(g, nullptr, &count), cudaSuccess);
  EXPECT_EQ(count, 2u);
  std::size_t edges = 0;
  ASSERT_EQ(cudaGraphGetEdges(g, nullptr, nullptr, nullptr, &edges), cudaSuccess);
  EXPECT_EQ(edges, 1u);
  cudaGetLastError();

  cudaGraphExecDestroy(exec);
  EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
  cudaGraphDestroy(elsewhere);
  cudaStreamDestroy(s);
  cudaFree(x);
  cudaFree(y);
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
  cudaKernelNodeParams k = add_to_node(n, args);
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

// build()'s graph over n values of device memory, its kernel node adding delta, with the event
// its record node records and the host vector its host node sums.
struct built_graph : built {
  int n;
  int delta;
  std::vector<int> out;
  host_seen seen;
  cudaEvent_t done = nullptr;
  int* buffer = nullptr;

  built_graph(int values, int add) : n(values), delta(add), out(n, -1), seen{out.data(), n, {}} {}
  built_graph(const built_graph&) = delete;
  void make() {
    cudaFuncAttributes attr;
    ASSERT_EQ(cudaFuncGetAttributes(&attr, add_to), cudaSuccess);  // names the kernel's type
    ASSERT_EQ(cudaEventCreateWithFlags(&done, cudaEventDisableTiming), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&buffer, n * sizeof(int)), cudaSuccess);
    static_cast<built&>(*this) = build(buffer, n, &delta, out.data(), &seen, done);
  }
  ~built_graph() {
    if (graph != nullptr) cudaGraphDestroy(graph);
    if (done != nullptr) cudaEventDestroy(done);
    cudaFree(buffer);
  }
};

TEST(RuntimeGraphs, AnExplicitGraphRunsItsNodesInOrderAndTakesUpdates) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int n = 200;
  built_graph b(n, 1);
  ASSERT_NO_FATAL_FAILURE(b.make());
  b.delta = 1000;  // the node copied its arguments when it was made

  cudaGraphNodeType type;
  ASSERT_EQ(cudaGraphNodeGetType(b.kernel, &type), cudaSuccess);
  EXPECT_EQ(type, cudaGraphNodeTypeKernel);
  // The node's own copies of its arguments, through kernelParams.
  cudaKernelNodeParams got = {};
  ASSERT_EQ(cudaGraphKernelNodeGetParams(b.kernel, &got), cudaSuccess);
  EXPECT_EQ(got.func, reinterpret_cast<void*>(add_to));
  EXPECT_EQ(got.blockDim.x, 64u);
  ASSERT_NE(got.kernelParams, nullptr);
  EXPECT_EQ(*static_cast<int**>(got.kernelParams[0]), b.buffer);
  EXPECT_EQ(*static_cast<int*>(got.kernelParams[1]), n);
  EXPECT_EQ(*static_cast<int*>(got.kernelParams[2]), 1);
  EXPECT_NE(got.kernelParams[2], static_cast<void*>(&b.delta));
  *static_cast<int*>(got.kernelParams[2]) = 2000;  // changes what is shown, not what runs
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
  ASSERT_EQ(cudaEventSynchronize(b.done), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(b.out, std::vector<int>(n, 3 + 1 + 10));
  ASSERT_EQ(b.seen.sums, (std::vector<long>{14L * n}));

  // The same shape with another delta: the instantiated graph takes its parameters.
  int other_delta = 5;
  built same = build(b.buffer, n, &other_delta, b.out.data(), &b.seen, b.done);
  cudaGraphExecUpdateResultInfo info;
  ASSERT_EQ(cudaGraphExecUpdate(exec, same.graph, &info), cudaSuccess);
  EXPECT_EQ(info.result, cudaGraphExecUpdateSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(b.out, std::vector<int>(n, 3 + 5 + 10));

  // One node's parameters, then a graph of another shape, which the update refuses.
  int seven = 7, count = n;
  void* args[] = {&b.buffer, &count, &seven};
  const cudaKernelNodeParams k = add_to_node(n, args);
  ASSERT_EQ(cudaGraphExecKernelNodeSetParams(exec, same.kernel, &k), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(b.out, std::vector<int>(n, 3 + 7 + 10));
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
  EXPECT_EQ(b.out, std::vector<int>(n, 3 + 1 + 10));
  EXPECT_EQ(b.seen.sums.size(), 4u);

  cudaGraphExecDestroy(clone_exec);
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(clone);
  cudaGraphDestroy(same.graph);
  cudaStreamDestroy(s);
}

std::vector<cudaGraphNode_t> nodes_of(cudaGraph_t g) {
  std::size_t n = 0;
  EXPECT_EQ(cudaGraphGetNodes(g, nullptr, &n), cudaSuccess);
  std::vector<cudaGraphNode_t> all(n);
  EXPECT_EQ(cudaGraphGetNodes(g, all.data(), &n), cudaSuccess);
  return all;
}

std::vector<cudaGraphNode_t> dependents_of(cudaGraphNode_t node) {
  std::size_t n = 0;
  EXPECT_EQ(cudaGraphNodeGetDependentNodes(node, nullptr, nullptr, &n), cudaSuccess);
  std::vector<cudaGraphNode_t> after(n);
  EXPECT_EQ(cudaGraphNodeGetDependentNodes(node, after.data(), nullptr, &n), cudaSuccess);
  return after;
}

// Each node's query gives back what it was made with; edges and nodes can be taken out again.
TEST(RuntimeGraphs, NodeQueriesGiveBackWhatTheNodesWereMadeWith) {
  RAVUZAV_REQUIRE_DEVICE();
  constexpr int n = 100;
  built_graph b(n, 4);
  ASSERT_NO_FATAL_FAILURE(b.make());
  const std::vector<cudaGraphNode_t> all = nodes_of(b.graph);
  ASSERT_EQ(all.size(), 7u);
  const cudaGraphNode_t set = all[0], child = all[2], copy = all[3], record = all[4], host = all[5],
                        end = all[6];

  cudaGraphNode_t before[2] = {};
  std::size_t count = 2;
  ASSERT_EQ(cudaGraphNodeGetDependencies(child, before, nullptr, &count), cudaSuccess);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(before[0], b.kernel);
  EXPECT_EQ(dependents_of(child), (std::vector<cudaGraphNode_t>{copy, record}));
  cudaMemsetParams fill = {};
  ASSERT_EQ(cudaGraphMemsetNodeGetParams(set, &fill), cudaSuccess);
  EXPECT_EQ(fill.dst, b.buffer);
  EXPECT_EQ(fill.value, 3u);
  EXPECT_EQ(fill.width, static_cast<std::size_t>(n));
  cudaMemcpy3DParms moved = {};
  ASSERT_EQ(cudaGraphMemcpyNodeGetParams(copy, &moved), cudaSuccess);
  EXPECT_EQ(moved.dstPtr.ptr, b.out.data());
  EXPECT_EQ(moved.srcPtr.ptr, b.buffer);
  EXPECT_EQ(moved.extent.width, n * sizeof(int));
  EXPECT_EQ(moved.kind, cudaMemcpyDeviceToHost);
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaGraphEventRecordNodeGetEvent(record, &event), cudaSuccess);
  EXPECT_EQ(event, b.done);
  EXPECT_EQ(cudaGraphEventWaitNodeGetEvent(record, &event), cudaErrorInvalidValue);
  cudaGetLastError();
  cudaHostNodeParams h = {};
  ASSERT_EQ(cudaGraphHostNodeGetParams(host, &h), cudaSuccess);
  EXPECT_EQ(h.fn, &sum_values);
  EXPECT_EQ(h.userData, &b.seen);

  // The child node's own graph: a node added to it runs with the node.
  cudaGraph_t inner = nullptr;
  ASSERT_EQ(cudaGraphChildGraphNodeGetGraph(child, &inner), cudaSuccess);
  ASSERT_EQ(nodes_of(inner).size(), 1u);
  int hundred = 100, size = n;
  void* args[] = {&b.buffer, &size, &hundred};
  const cudaKernelNodeParams k = add_to_node(n, args);
  cudaGraphNode_t more;
  const cudaGraphNode_t first_inner = nodes_of(inner)[0];
  ASSERT_EQ(cudaGraphAddKernelNode(&more, inner, &first_inner, 1, &k), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(inner), cudaErrorInvalidValue);
  cudaGetLastError();

  // A clone knows its nodes' originals, and its kernel node keeps the arguments.
  cudaGraph_t clone;
  ASSERT_EQ(cudaGraphClone(&clone, b.graph), cudaSuccess);
  cudaGraphNode_t twin = nullptr;
  ASSERT_EQ(cudaGraphNodeFindInClone(&twin, b.kernel, clone), cudaSuccess);
  EXPECT_NE(twin, b.kernel);
  cudaKernelNodeParams got = {};
  ASSERT_EQ(cudaGraphKernelNodeGetParams(twin, &got), cudaSuccess);
  EXPECT_EQ(*static_cast<int*>(got.kernelParams[2]), 4);
  EXPECT_EQ(cudaGraphNodeFindInClone(&twin, b.kernel, b.graph), cudaErrorInvalidValue);
  cudaGetLastError();

  // Without the record node and the host node's edge to the end, the rest still runs in order.
  ASSERT_EQ(cudaGraphRemoveDependencies(b.graph, &host, &end, nullptr, 1), cudaSuccess);
  EXPECT_EQ(cudaGraphRemoveDependencies(b.graph, &host, &end, nullptr, 1), cudaErrorInvalidValue);
  cudaGetLastError();
  ASSERT_EQ(cudaGraphDestroyNode(record), cudaSuccess);
  EXPECT_EQ(nodes_of(b.graph).size(), 6u);
  EXPECT_EQ(dependents_of(child), (std::vector<cudaGraphNode_t>{copy}));
  count = 0;
  ASSERT_EQ(cudaGraphNodeGetDependencies(end, nullptr, nullptr, &count), cudaSuccess);
  EXPECT_EQ(count, 0u);

  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaGraphExec_t exec;
  ASSERT_EQ(cudaGraphInstantiateWithFlags(&exec, b.graph, cudaGraphInstantiateFlagAutoFreeOnLaunch),
            cudaSuccess);
  unsigned long long flags = 0;
  ASSERT_EQ(cudaGraphExecGetFlags(exec, &flags), cudaSuccess);
  EXPECT_EQ(flags, static_cast<unsigned long long>(cudaGraphInstantiateFlagAutoFreeOnLaunch));
  ASSERT_EQ(cudaGraphUpload(exec, s), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(b.out, std::vector<int>(n, 3 + 4 + 10 + 100));
  EXPECT_EQ(b.seen.sums, (std::vector<long>{117L * n}));

  // The instantiated nodes change one by one, the graph staying as it was made.
  struct row {
    const char* what;
    std::function<cudaError_t()> change;
    int each;  // every value after the launch
    std::size_t sums;
  };
  std::vector<int> elsewhere(n, -1);
  host_seen other_seen{elsewhere.data(), n, {}};
  cudaMemsetParams five = fill;
  five.value = 5;
  const cudaHostNodeParams summing_elsewhere = {sum_values, &other_seen};
  const row rows[] = {
      {"kernel disabled", [&] { return cudaGraphNodeSetEnabled(exec, b.kernel, 0); }, 113, 2},
      {"fill of 5", [&] { return cudaGraphExecMemsetNodeSetParams(exec, set, &five); }, 115, 3},
      {"kernel enabled", [&] { return cudaGraphNodeSetEnabled(exec, b.kernel, 1); }, 119, 4},
      {"copy elsewhere",
       [&] {
         return cudaGraphExecMemcpyNodeSetParams1D(exec, copy, elsewhere.data(), b.buffer,
                                                   n * sizeof(int), cudaMemcpyDeviceToHost);
       },
       -1, 5},
      {"host node elsewhere",
       [&] { return cudaGraphExecHostNodeSetParams(exec, host, &summing_elsewhere); }, -1, 5},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(r.change(), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    if (r.each >= 0) {
      EXPECT_EQ(b.out, std::vector<int>(n, r.each));
    }
    EXPECT_EQ(b.seen.sums.size(), r.sums);
  }
  EXPECT_EQ(elsewhere, std::vector<int>(n, 119));
  EXPECT_EQ(other_seen.sums, (std::vector<long>{119L * n}));
  unsigned enabled = 0;
  ASSERT_EQ(cudaGraphNodeGetEnabled(exec, b.kernel, &enabled), cudaSuccess);
  EXPECT_EQ(enabled, 1u);
  EXPECT_EQ(cudaGraphNodeSetEnabled(exec, host, 0), cudaErrorInvalidValue);
  five.elementSize = 3;
  EXPECT_EQ(cudaGraphExecMemsetNodeSetParams(exec, set, &five), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGraphExecHostNodeSetParams(exec, set, &summing_elsewhere), cudaErrorInvalidValue);
  cudaGetLastError();

  // The DOT file says which kernel each kernel node runs, how, and where copies go.
  const std::string dot = dot_of(b.graph, "ravuzav_graph_nodes.dot", cudaGraphDebugDotFlagsVerbose);
  EXPECT_NE(dot.find("1: kernel\\n(anonymous namespace)::add_to(int*, int, int)\\ngrid [2,1,1], "
                     "block [64,1,1], 0 bytes shared"),
            std::string::npos)
      << dot;
  EXPECT_NE(dot.find("2.1: kernel\\n(anonymous namespace)::add_to"), std::string::npos) << dot;
  EXPECT_NE(dot.find("3: memcpy\\ndevice to host"), std::string::npos) << dot;
  EXPECT_NE(dot.find("0: memset\\nvalue 3"), std::string::npos) << dot;

  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(clone);
  cudaStreamDestroy(s);
}

// The generic calls of CUDA 12 on: parameters changed in the graph and in its instantiation.
TEST(RuntimeGraphs, GenericNodeParametersChangeGraphsAndInstantiations) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaFuncAttributes attr;
  ASSERT_EQ(cudaFuncGetAttributes(&attr, add_to), cudaSuccess);
  constexpr int n = 80;
  int* x = nullptr;
  ASSERT_EQ(cudaMalloc(&x, n * sizeof(int)), cudaSuccess);
  std::vector<int> out(n, -1);
  cudaGraph_t g;
  ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
  cudaGraphNodeParams fill = {};
  fill.type = cudaGraphNodeTypeMemset;
  fill.memset.dst = x;
  fill.memset.value = 1;
  fill.memset.elementSize = sizeof(int);
  fill.memset.width = n;
  fill.memset.height = 1;
  cudaGraphNode_t set, add, copy;
  ASSERT_EQ(cudaGraphAddNode(&set, g, nullptr, nullptr, 0, &fill), cudaSuccess);
  int count = n, delta = 2;
  void* args[] = {&x, &count, &delta};
  cudaGraphNodeParams kernel = {};
  kernel.type = cudaGraphNodeTypeKernel;
  kernel.kernel.func = reinterpret_cast<void*>(add_to);
  kernel.kernel.gridDim = dim3((n + 63) / 64);
  kernel.kernel.blockDim = dim3(64);
  kernel.kernel.kernelParams = args;
  ASSERT_EQ(cudaGraphAddNode(&add, g, &set, nullptr, 1, &kernel), cudaSuccess);
  cudaGraphNodeParams back = {};
  back.type = cudaGraphNodeTypeMemcpy;
  back.memcpy.copyParams.srcPtr = make_cudaPitchedPtr(x, n * sizeof(int), n * sizeof(int), 1);
  back.memcpy.copyParams.dstPtr =
      make_cudaPitchedPtr(out.data(), n * sizeof(int), n * sizeof(int), 1);
  back.memcpy.copyParams.extent = make_cudaExtent(n * sizeof(int), 1, 1);
  back.memcpy.copyParams.kind = cudaMemcpyDeviceToHost;
  ASSERT_EQ(cudaGraphAddNode(&copy, g, &add, nullptr, 1, &back), cudaSuccess);

  fill.memset.value = 7;
  ASSERT_EQ(cudaGraphNodeSetParams(set, &fill), cudaSuccess);
  delta = 5;
  ASSERT_EQ(cudaGraphNodeSetParams(add, &kernel), cudaSuccess);
  EXPECT_EQ(cudaGraphNodeSetParams(add, &fill), cudaErrorInvalidValue);  // not its kind
  cudaGetLastError();
  cudaGraphInstantiateParams how = {};
  how.result_out = cudaGraphInstantiateError;
  cudaGraphExec_t exec;
  ASSERT_EQ(cudaGraphInstantiateWithParams(&exec, g, &how), cudaSuccess);
  EXPECT_EQ(how.result_out, cudaGraphInstantiateSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, 0), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out, std::vector<int>(n, 12));
  delta = 1;
  ASSERT_EQ(cudaGraphExecNodeSetParams(exec, add, &kernel), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, 0), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out, std::vector<int>(n, 8));

  // A cycle is an invalid structure.
  ASSERT_EQ(cudaGraphAddDependencies(g, &copy, &set, nullptr, 1), cudaSuccess);
  cudaGraphExec_t none = nullptr;
  EXPECT_EQ(cudaGraphInstantiateWithParams(&none, g, &how), cudaErrorInvalidValue);
  EXPECT_EQ(how.result_out, cudaGraphInstantiateInvalidStructure);
  EXPECT_EQ(none, nullptr);
  cudaGetLastError();
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(g);
  cudaFree(x);
}

// An update that meets a different edge names both of its ends in the new graph.
TEST(RuntimeGraphs, AnUpdateRefusedForAnEdgeNamesTheEdge) {
  RAVUZAV_REQUIRE_DEVICE();
  const auto three = [](int dep, std::vector<cudaGraphNode_t>* nodes) {
    cudaGraph_t g;
    EXPECT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
    nodes->resize(3);
    EXPECT_EQ(cudaGraphAddEmptyNode(&(*nodes)[0], g, nullptr, 0), cudaSuccess);
    EXPECT_EQ(cudaGraphAddEmptyNode(&(*nodes)[1], g, nullptr, 0), cudaSuccess);
    EXPECT_EQ(cudaGraphAddEmptyNode(&(*nodes)[2], g, &(*nodes)[dep], 1), cudaSuccess);
    return g;
  };
  std::vector<cudaGraphNode_t> a, b;
  cudaGraph_t from_first = three(0, &a), from_second = three(1, &b);
  cudaGraphExec_t exec;
  ASSERT_EQ(cudaGraphInstantiate(&exec, from_first, 0), cudaSuccess);
  cudaGraphExecUpdateResultInfo info = {};
  EXPECT_EQ(cudaGraphExecUpdate(exec, from_second, &info), cudaErrorGraphExecUpdateFailure);
  EXPECT_EQ(info.result, cudaGraphExecUpdateErrorTopologyChanged);
  EXPECT_EQ(info.errorNode, b[2]);
  EXPECT_EQ(info.errorFromNode, b[1]);
  cudaGetLastError();
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(from_first);
  cudaGraphDestroy(from_second);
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
  const std::string dot = dot_of(g, "ravuzav_graph.dot", cudaGraphDebugDotFlagsVerbose);
  EXPECT_EQ(dot.rfind("digraph", 0), 0u) << dot;
  std::size_t arrows = 0;
  for (std::size_t at = dot.find("->"); at != std::string::npos; at = dot.find("->", at + 2))
    ++arrows;
  EXPECT_EQ(arrows, 3u) << dot;
  EXPECT_NE(dot.find("label="), std::string::npos) << dot;
  cudaGraphDestroy(g);
}

__global__ void halve(int* x, int n, int* pending) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) {
    x[i] /= 2;
    if (x[i] != 0) atomicAdd(pending, 1);
  }
}

// Loops while a step left something to do, counting the steps.
__global__ void continue_while_pending(cudaGraphConditionalHandle h, int* pending, int* steps) {
  cudaGraphSetConditional(h, *pending != 0 ? 1u : 0u);
  *pending = 0;
  ++*steps;
}

__global__ void set_from(cudaGraphConditionalHandle h, const int* value) {
  cudaGraphSetConditional(h, static_cast<unsigned>(*value));
}

cudaGraphNode_t add_kernel(cudaGraph_t g, const void* func, void** args, unsigned threads,
                           unsigned blocks = 1, const cudaGraphNode_t* deps = nullptr,
                           std::size_t ndeps = 0) {
  cudaGraphNodeParams p = {};
  p.type = cudaGraphNodeTypeKernel;
  p.kernel.func = const_cast<void*>(func);
  p.kernel.gridDim = dim3(blocks);
  p.kernel.blockDim = dim3(threads);
  p.kernel.kernelParams = args;
  cudaGraphNode_t node = nullptr;
  EXPECT_EQ(cudaGraphAddNode(&node, g, deps, nullptr, ndeps, &p), cudaSuccess);
  return node;
}

// The conditional node's body graphs, made by the runtime with the node.
cudaGraph_t* add_conditional(cudaGraph_t g, cudaGraphConditionalHandle h,
                             cudaGraphConditionalNodeType type, unsigned size,
                             const cudaGraphNode_t* deps, std::size_t ndeps,
                             cudaGraphNode_t* node = nullptr) {
  cudaGraphNodeParams p = {};
  p.type = cudaGraphNodeTypeConditional;
  p.conditional.handle = h;
  p.conditional.type = type;
  p.conditional.size = size;
  cudaGraphNode_t made = nullptr;
  EXPECT_EQ(cudaGraphAddNode(&made, g, deps, nullptr, ndeps, &p), cudaSuccess);
  if (node != nullptr) *node = made;
  return p.conditional.phGraph_out;
}

// A loop that halves every value until all are zero, its body two kernels, the second deciding
// whether to go on; every launch starts the loop again from the handle's default.
TEST(RuntimeGraphs, AWhileNodeIteratesAKernelUntilItConverges) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaFuncAttributes attr;
  ASSERT_EQ(cudaFuncGetAttributes(&attr, halve), cudaSuccess);
  ASSERT_EQ(cudaFuncGetAttributes(&attr, continue_while_pending), cudaSuccess);
  constexpr int n = 300;
  std::vector<int> start(n);
  for (int i = 0; i < n; ++i)
    start[i] = 37 * i;  // at most 11063: 14 halvings
  int *x = nullptr, *first = nullptr, *pending = nullptr, *steps = nullptr;
  ASSERT_EQ(cudaMalloc(&x, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&first, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&pending, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&steps, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(first, start.data(), n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemset(pending, 0, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(steps, 0, sizeof(int)), cudaSuccess);

  cudaGraph_t graph;
  ASSERT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
  cudaGraphConditionalHandle h = 0;
  ASSERT_EQ(cudaGraphConditionalHandleCreate(&h, graph, 1, cudaGraphCondAssignDefault),
            cudaSuccess);
  cudaGraphNode_t reset;
  ASSERT_EQ(cudaGraphAddMemcpyNode1D(&reset, graph, nullptr, 0, x, first, n * sizeof(int),
                                     cudaMemcpyDeviceToDevice),
            cudaSuccess);
  cudaGraph_t body = add_conditional(graph, h, cudaGraphCondTypeWhile, 1, &reset, 1)[0];
  int count = n;
  void* step_args[] = {&x, &count, &pending};
  const cudaGraphNode_t step =
      add_kernel(body, reinterpret_cast<const void*>(halve), step_args, 64, (n + 63) / 64);
  void* decide_args[] = {&h, &pending, &steps};
  add_kernel(body, reinterpret_cast<const void*>(continue_while_pending), decide_args, 1, 1, &step,
             1);

  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  cudaGraphExec_t exec;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  for (int launch = 1; launch <= 3; ++launch) {
    ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    int taken = 0;
    ASSERT_EQ(cudaMemcpy(&taken, steps, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(taken, 14 * launch);
    EXPECT_EQ(to_host(x, n), std::vector<int>(n, 0));
  }

  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
  cudaStreamDestroy(s);
  for (int* p : {x, first, pending, steps})
    cudaFree(p);
}

// Marks which bodies ran: an IF with an else body, a SWITCH of three bodies whose last holds a
// nested IF on the outer handle, and a WHILE on a zero condition that never runs its body.
struct branches {
  cudaGraph_t graph;
  int* selector;
  int* marks;  // [0] then, [1] else, [2] switch body, [3] nested, [4] never
};

void mark_with(cudaGraph_t g, int* mark, int value) {
  cudaMemsetParams m = {};
  m.dst = mark;
  m.value = static_cast<unsigned>(value);
  m.elementSize = sizeof(int);
  m.width = 1;
  m.height = 1;
  cudaGraphNode_t node;
  EXPECT_EQ(cudaGraphAddMemsetNode(&node, g, nullptr, 0, &m), cudaSuccess);
}

branches build_branches(int* selector, int* marks, int switch_base, unsigned if_size = 2) {
  branches b{nullptr, selector, marks};
  EXPECT_EQ(cudaGraphCreate(&b.graph, 0), cudaSuccess);
  cudaGraphConditionalHandle on_if = 0, on_switch = 0, never = 0;
  EXPECT_EQ(cudaGraphConditionalHandleCreate(&on_if, b.graph, 0, 0), cudaSuccess);
  EXPECT_EQ(cudaGraphConditionalHandleCreate(&on_switch, b.graph, 0, 0), cudaSuccess);
  EXPECT_EQ(cudaGraphConditionalHandleCreate(&never, b.graph, 0, cudaGraphCondAssignDefault),
            cudaSuccess);
  void* if_args[] = {&on_if, &b.selector};
  void* switch_args[] = {&on_switch, &b.selector};
  const cudaGraphNode_t set_if =
      add_kernel(b.graph, reinterpret_cast<const void*>(set_from), if_args, 1);
  const cudaGraphNode_t set_switch =
      add_kernel(b.graph, reinterpret_cast<const void*>(set_from), switch_args, 1, 1, &set_if, 1);
  cudaGraph_t* if_bodies =
      add_conditional(b.graph, on_if, cudaGraphCondTypeIf, if_size, &set_switch, 1);
  for (unsigned k = 0; k < if_size; ++k)
    mark_with(if_bodies[k], marks + k, 1);
  cudaGraph_t* cases =
      add_conditional(b.graph, on_switch, cudaGraphCondTypeSwitch, 3, &set_switch, 1);
  for (int k = 0; k < 3; ++k)
    mark_with(cases[k], marks + 2, switch_base + k);
  mark_with(add_conditional(cases[2], on_if, cudaGraphCondTypeIf, 1, nullptr, 0)[0], marks + 3, 1);
  mark_with(add_conditional(b.graph, never, cudaGraphCondTypeWhile, 1, nullptr, 0)[0], marks + 4,
            1);
  return b;
}

TEST(RuntimeGraphs, IfAndSwitchNodesRunTheBodiesTheirConditionsName) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaFuncAttributes attr;
  ASSERT_EQ(cudaFuncGetAttributes(&attr, set_from), cudaSuccess);
  int *selector = nullptr, *marks = nullptr;
  ASSERT_EQ(cudaMalloc(&selector, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&marks, 5 * sizeof(int)), cudaSuccess);
  branches b = build_branches(selector, marks, 10);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  cudaGraphExec_t exec;
  ASSERT_EQ(cudaGraphInstantiate(&exec, b.graph, 0), cudaSuccess);

  struct row {
    int selector;
    std::vector<int> marks;
  };
  const auto run = [&](const row& r) {
    SCOPED_TRACE(r.selector);
    ASSERT_EQ(cudaMemset(marks, 0, 5 * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(selector, &r.selector, sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(to_host(marks, 5), r.marks);
  };
  for (const row& r : std::vector<row>{{0, {0, 1, 10, 0, 0}},
                                       {1, {1, 0, 11, 0, 0}},
                                       {2, {1, 0, 12, 1, 0}},
                                       {5, {1, 0, 0, 0, 0}}})
    run(r);

  // The same shape with other marks: the instantiated graph takes them, bodies included.
  branches same = build_branches(selector, marks, 20);
  cudaGraphExecUpdateResultInfo info;
  ASSERT_EQ(cudaGraphExecUpdate(exec, same.graph, &info), cudaSuccess);
  run({1, {1, 0, 21, 0, 0}});
  // An IF without its else body is another graph: the update names the node and keeps the old.
  branches other = build_branches(selector, marks, 30, 1);
  EXPECT_EQ(cudaGraphExecUpdate(exec, other.graph, &info), cudaErrorGraphExecUpdateFailure);
  EXPECT_EQ(info.result, cudaGraphExecUpdateErrorParametersChanged);
  cudaGraphNodeType type = cudaGraphNodeTypeCount;
  ASSERT_EQ(cudaGraphNodeGetType(info.errorNode, &type), cudaSuccess);
  EXPECT_EQ(type, cudaGraphNodeTypeConditional);
  cudaGetLastError();
  run({0, {0, 1, 20, 0, 0}});

  const std::string dot = dot_of(b.graph, "ravuzav_graph_conditional.dot", 0);
  EXPECT_NE(dot.find("conditional\\nswitch"), std::string::npos) << dot;
  EXPECT_NE(dot.find("body 2 of 3"), std::string::npos) << dot;
  EXPECT_NE(dot.find("body 0 of 3.2.1"), std::string::npos) << dot;

  cudaGraphExecDestroy(exec);
  for (cudaGraph_t g : {b.graph, same.graph, other.graph})
    cudaGraphDestroy(g);
  cudaStreamDestroy(s);
  cudaFree(selector);
  cudaFree(marks);
}

TEST(RuntimeGraphs, ConditionalNodesRefuseWhatCudaRefuses) {
  RAVUZAV_REQUIRE_DEVICE();
  cudaGraph_t graph, other;
  ASSERT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphCreate(&other, 0), cudaSuccess);
  cudaGraphConditionalHandle h = 0, foreign = 0;
  EXPECT_EQ(cudaGraphConditionalHandleCreate(&h, graph, 0, 2), cudaErrorInvalidValue);
  cudaGetLastError();
  ASSERT_EQ(cudaGraphConditionalHandleCreate(&h, graph, 1, cudaGraphCondAssignDefault),
            cudaSuccess);
  ASSERT_EQ(cudaGraphConditionalHandleCreate(&foreign, other, 1, 0), cudaSuccess);

  struct row {
    cudaGraphConditionalHandle handle;
    cudaGraphConditionalNodeType type;
    unsigned size;
  };
  for (const row& r : std::vector<row>{{h, cudaGraphCondTypeWhile, 2},
                                       {h, cudaGraphCondTypeIf, 3},
                                       {h, cudaGraphCondTypeSwitch, 0},
                                       {h, static_cast<cudaGraphConditionalNodeType>(3), 1},
                                       {foreign, cudaGraphCondTypeIf, 1},
                                       {h + foreign + 100, cudaGraphCondTypeIf, 1}}) {
    cudaGraphNodeParams p = {};
    p.type = cudaGraphNodeTypeConditional;
    p.conditional = {r.handle, r.type, r.size, nullptr};
    cudaGraphNode_t node;
    EXPECT_EQ(cudaGraphAddNode(&node, graph, nullptr, nullptr, 0, &p), cudaErrorInvalidValue)
        << r.type << " " << r.size;
    EXPECT_EQ(p.conditional.phGraph_out, nullptr);
    cudaGetLastError();
  }

  // A body runs without the host: no host nodes, events or allocations in it.
  cudaGraph_t body = add_conditional(graph, h, cudaGraphCondTypeIf, 1, nullptr, 0)[0];
  cudaHostNodeParams host = {[](void*) {}, nullptr};
  cudaGraphNode_t node;
  EXPECT_EQ(cudaGraphAddHostNode(&node, body, nullptr, 0, &host), cudaErrorNotSupported);
  cudaGetLastError();
  EXPECT_EQ(cudaGraphAddEmptyNode(&node, body, nullptr, 0), cudaSuccess);
  // A body is its node's, and a graph with conditions is no one's copy or child.
  EXPECT_EQ(cudaGraphDestroy(body), cudaErrorInvalidValue);
  cudaGraph_t copy;
  EXPECT_EQ(cudaGraphClone(&copy, graph), cudaErrorNotSupported);
  EXPECT_EQ(cudaGraphAddChildGraphNode(&node, other, nullptr, 0, graph), cudaErrorNotSupported);
  cudaGetLastError();

  EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  std::size_t n = 0;
  EXPECT_EQ(cudaGraphGetNodes(body, nullptr, &n), cudaErrorInvalidValue);  // gone with it
  cudaGetLastError();
  cudaGraphDestroy(other);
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
          ended = end_capture(s);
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
      const cudaError_t ended = other ? other->end() : end_capture(s);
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
    EXPECT_EQ(end_capture(s),
              c.want == cudaSuccess ? cudaSuccess : cudaErrorStreamCaptureInvalidated)
        << c.what;
    cudaStreamDestroy(s);
    cudaGetLastError();
  }
  std::vector<int> want(64, 1);  // the one launch beside the non-blocking capture
  EXPECT_EQ(to_host(x, 64), want);

  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  for (cudaStreamCaptureMode mode : {cudaStreamCaptureModeGlobal, cudaStreamCaptureModeRelaxed}) {
    capture_elsewhere other(s, mode);
    const cudaError_t here = end_capture(s);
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
