#pragma once
// Graphs as the runtime holds them, shared by the graph calls and stream capture.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ravuzav/hostrt/grid.hpp"
#include "state.hpp"

// A conditional handle's value, shared by the graph that made it, its nodes and every
// instantiation of them, so a kernel of any of them may set it.
struct condition_slot {
  cudaGraphConditionalHandle id;
  cudaGraph_t graph;  // the graph it was made for (compared only)
  unsigned default_value;
  bool assign_default;
  std::atomic<unsigned> value;
};

struct CUgraphNode_st {
  cudaGraph_t graph;
  cudaGraphNodeType type;
  std::vector<cudaGraphNode_t> deps;  // the nodes this one waits for
  ravuzav::hostrt::work_fn run;       // kernels, copies, fills and host calls, bound
  const void* func = nullptr;         // a kernel node's kernel
  cudaKernelNodeParams kernel{};      // as given, kernelParams aside
  ravuzav::hostrt::bound_args args;   // a kernel node's own copies of its arguments
  cudaGraph_t child = nullptr;        // a child graph node's own copy
  cudaEvent_t event = nullptr;
  void* dptr = nullptr;  // what an allocation node hands out or a free node names
  std::size_t bytes = 0;
  std::string label;                          // what the DOT file says of the node
  std::shared_ptr<condition_slot> condition;  // a conditional node's
  cudaGraphConditionalNodeType condition_type = cudaGraphCondTypeIf;
  std::vector<cudaGraph_t> bodies;  // a conditional node's own graphs
  cudaMemcpy3DParms copy{};         // as the node queries give them back
  cudaMemsetParams fill{};
  cudaHostNodeParams host{};
  const CUgraphNode_st* origin = nullptr;  // the node this one was copied from
  bool enabled = true;                     // an instantiated node runs only while enabled
};

// Memory of allocation nodes: handed out once, at the address every launch uses, and freed
// with the last graph (clone or instantiation) that holds it.
struct graph_memory {
  std::vector<void*> blocks;
  ~graph_memory();
};

struct CUgraph_st {
  std::vector<std::unique_ptr<CUgraphNode_st>> nodes;
  std::shared_ptr<graph_memory> memory = std::make_shared<graph_memory>();
  std::vector<std::shared_ptr<condition_slot>> conditions;  // made for this graph
  CUgraphNode_st* owner = nullptr;  // the conditional node whose body this graph is
  bool embedded = false;            // a child graph node's, handed out by its query
};

namespace ravuzav {
namespace hostrt {

// A new node of g after deps (which must be g's nodes; the caller checks).
cudaGraphNode_t graph_add_node(cudaGraph_t g, cudaGraphNodeType type, const cudaGraphNode_t* deps,
                               std::size_t ndeps);
cudaGraphNodeType node_type_of(work_kind kind);
// Whether deps are n distinct nodes of g, and edge data (when given) asks for plain edges.
bool graph_deps_valid(cudaGraph_t g, const cudaGraphNode_t* deps, const cudaGraphEdgeData* edges,
                      std::size_t n);
// Takes the nodes out of g, with every edge to them.
void graph_remove_nodes(cudaGraph_t g, const std::vector<cudaGraphNode_t>& nodes);
bool graph_exists(cudaGraph_t g);
cudaGraph_t graph_new();
void graph_delete(cudaGraph_t g);

// An event's work done at once, as a record node marks it; a wait node waits for its last
// record.
void event_complete_now(cudaEvent_t event);
void event_wait_now(cudaEvent_t event);
bool event_exists(cudaEvent_t event);

}  // namespace hostrt
}  // namespace ravuzav
