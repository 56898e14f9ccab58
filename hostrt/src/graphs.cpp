// Graphs: nodes and their dependencies, copies of them for instantiation, and launches that run
// every node in a dependency order as one piece of a stream's work.
//
// An instantiated graph is a copy of the graph as it was, with the order fixed, so changing or
// destroying the graph later leaves it alone; a queued launch holds the copy it was given.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "faults.hpp"
#include "graph_state.hpp"

namespace ravuzav {
namespace hostrt {
namespace {

// Holds the addresses of the graphs that callers may name. graph_exists looks an address up here,
// so a null or unknown handle is compared and never dereferenced. Copies from clone_graph stay
// out: the graphs of plans and of child nodes are reached through their holders until a query
// hands a child out.
struct graph_registry {
  std::mutex lock;
  std::unordered_set<cudaGraph_t> graphs;
};
graph_registry& registry() {
  static lasting<graph_registry> r;
  return r.get();
}

// Conditions by handle, for the kernels that set them; an entry outlives its slot only until
// the next handle is made.
struct condition_registry {
  // Guards next and slots. Setting a condition needs this lock only for the lookup; the store
  // itself goes to the slot's atomic.
  std::mutex lock;
  // Handles count up from 1 and are not reused, so 0 names no condition.
  cudaGraphConditionalHandle next = 1;
  // The references are weak, so the registry keeps no condition alive: the graphs and nodes that
  // hold it do, including the copies in plans. An expired entry stays until a sweep in
  // cudaGraphConditionalHandleCreate removes it.
  std::unordered_map<cudaGraphConditionalHandle, std::weak_ptr<condition_slot>> slots;
};
condition_registry& conditions() {
  static lasting<condition_registry> r;
  return r.get();
}

// Gives a strong reference, so the slot cannot go away while the caller uses it. Null comes back
// both for a handle that was never made and for one whose last holder has gone, since lock() on an
// expired entry yields null.
std::shared_ptr<condition_slot> find_condition(cudaGraphConditionalHandle h) {
  condition_registry& r = conditions();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.slots.find(h);
  return it == r.slots.end() ? nullptr : it->second.lock();
}

// What a conditional body may hold, as on a GPU, where the body runs without the host.
bool allowed_in(cudaGraph_t g, cudaGraphNodeType type) {
  // Only a conditional node's body has an owner, so other graphs take every kind. Inside a body,
  // host, event, allocation and free nodes fall to the default below and are refused.
  if (g->owner == nullptr) return true;
  switch (type) {
    case cudaGraphNodeTypeKernel:
    case cudaGraphNodeTypeMemcpy:
    case cudaGraphNodeTypeMemset:
    case cudaGraphNodeTypeEmpty:
    case cudaGraphNodeTypeGraph:
    case cudaGraphNodeTypeConditional:
      return true;
    default:
      return false;
  }
}

// Looks into child graphs as well, however deep. Bodies need no search: a graph with a body also
// has the conditional node that owns it, and that node has already answered true.
bool has_conditional(cudaGraph_t g) {
  for (const auto& n : g->nodes)
    if (n->type == cudaGraphNodeTypeConditional ||
        (n->child != nullptr && has_conditional(n->child)))
      return true;
  return false;
}

// A linear search. When n is not in g the node count comes back, one past the last valid index.
std::size_t index_of(cudaGraph_t g, cudaGraphNode_t n) {
  for (std::size_t i = 0; i < g->nodes.size(); ++i)
    if (g->nodes[i].get() == n) return i;
  return g->nodes.size();
}

// Null counts as the wrong kind, which lets callers cover both cases with one test.
bool is_node(cudaGraphNode_t node, cudaGraphNodeType type) {
  return node != nullptr && node->type == type;
}

// What a query of one kind of node gives back: one of its members.
template <class T>
cudaError_t read_node(cudaGraphNode_t node, cudaGraphNodeType type, T* out,
                      T CUgraphNode_st::*member) {
  // T is deduced from out and from the member pointer, so the two must agree exactly;
  // cudaGraphMemFreeNodeGetParams casts its void* to void** for that reason. A host node query,
  // for example, passes &CUgraphNode_st::host and receives a copy of that struct.
  if (!is_node(node, type) || out == nullptr) return record(cudaErrorInvalidValue);
  *out = node->*member;
  return cudaSuccess;
}

// Null deps are accepted only with n of 0. The graph test also rules out nodes of a child graph or
// of a body, so no edge crosses from one graph to another. The pairwise search for duplicates
// takes n(n-1)/2 comparisons at most: 4 dependencies cost 6.
bool deps_valid(cudaGraph_t g, const cudaGraphNode_t* deps, std::size_t n) {
  if (n != 0 && deps == nullptr) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (deps[i] == nullptr || deps[i]->graph != g) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (deps[j] == deps[i]) return false;  // an edge given twice
  }
  return true;
}

cudaGraph_t clone_graph(cudaGraph_t g);

// Node for node, the edges mapped onto the copy; child graphs are copied too.
void copy_nodes(cudaGraph_t from, cudaGraph_t to) {
  // Maps each source node to its copy, filled in the first pass and used in the second. Two passes
  // are needed because cudaGraphAddDependencies can make a node wait for one that stands later in
  // nodes, whose copy does not exist yet when the waiting node is copied.
  std::unordered_map<cudaGraphNode_t, cudaGraphNode_t> map;
  for (const auto& n : from->nodes) {
    // The member-wise copy still names the source's graph, dependencies, child and bodies, and the
    // steps below replace each of them. The condition pointer stays shared, so a kernel that sets
    // the handle reaches the copy's conditional node too.
    auto c = std::make_unique<CUgraphNode_st>(*n);
    c->graph = to;
    // Records one step back only, which is what cudaGraphNodeFindInClone searches by.
    c->origin = n.get();
    if (n->child != nullptr) c->child = clone_graph(n->child);
    // b is a reference, so the source body's address in the copied list is overwritten with the
    // new body's. The owner must be the new node, because allowed_in and the handle search in
    // add_conditional follow it.
    for (cudaGraph_t& b : c->bodies) {
      b = clone_graph(b);
      b->owner = c.get();
    }
    map[n.get()] = c.get();
    // Copies are appended in source order, so a node and its copy have the same index. map_source
    // and change_exec_node depend on that.
    to->nodes.push_back(std::move(c));
  }
  for (auto& n : to->nodes)
    for (cudaGraphNode_t& d : n->deps)
      d = map.at(d);
  // Replaces the empty list the copy was created with. Without this share the blocks could be
  // freed with the source graph while a plan still used their addresses.
  to->memory = from->memory;
}

// The result is not registered and belongs to the caller, who must see that delete_graph gets it,
// directly or through the node or plan that holds it. cudaGraphClone fills a registered graph with
// copy_nodes instead, because its result goes to the user.
cudaGraph_t clone_graph(cudaGraph_t g) {
  cudaGraph_t c = new CUgraph_st;
  copy_nodes(g, c);
  return c;
}

// Takes the registry lock itself, so it must not be called with that lock held. Erasing a graph
// that was never registered does nothing, which is the case for the bodies inside a plan.
void unregister(cudaGraph_t g) {
  graph_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.graphs.erase(g);
}

void delete_graph(cudaGraph_t g);

// The graphs a node owns (its child, its bodies), which go from the registry too.
void delete_owned(const CUgraphNode_st& n) {
  // A child is registered only once cudaGraphChildGraphNodeGetGraph has handed it out, while
  // bodies made by add_conditional are registered from the start. The entry goes before the memory
  // does, so graph_exists does not accept the address of a freed graph.
  if (n.child != nullptr) {
    if (n.child->embedded) unregister(n.child);
    delete_graph(n.child);
  }
  for (cudaGraph_t b : n.bodies) {
    unregister(b);
    delete_graph(b);
  }
}

// With the graphs its nodes own.
void delete_graph(cudaGraph_t g) {
  // Nested graphs go first, depth first. The nodes themselves are freed by their unique_ptrs when
  // g is deleted.
  for (auto& n : g->nodes)
    delete_owned(*n);
  delete g;
}

// Kahn's order by index, so a launch is the same every time; false for a cycle.
bool dependency_order(cudaGraph_t g, std::vector<CUgraphNode_st*>& order) {
  const std::size_t n = g->nodes.size();
  std::unordered_map<cudaGraphNode_t, std::size_t> at;
  for (std::size_t i = 0; i < n; ++i)
    at[g->nodes[i].get()] = i;
  // waiting[i] counts the dependencies not yet placed, and after[d] lists the nodes that wait for
  // d. For a diamond where 1 and 2 wait for 0 and 3 waits for both, waiting starts as 0, 1, 1, 2
  // and after[0] is {1, 2}.
  std::vector<std::size_t> waiting(n);
  std::vector<std::vector<std::size_t>> after(n);
  for (std::size_t i = 0; i < n; ++i) {
    waiting[i] = g->nodes[i]->deps.size();
    for (cudaGraphNode_t d : g->nodes[i]->deps)
      after[at.at(d)].push_back(i);
  }
  std::vector<std::size_t> ready;
  // ready is used as a stack, so the roots go in from the highest index down and the lowest comes
  // out first. The test i-- > 0 compares before it decrements, which lets an unsigned index stop
  // after 0.
  for (std::size_t i = n; i-- > 0;)
    if (waiting[i] == 0) ready.push_back(i);
  order.clear();
  while (!ready.empty()) {
    const std::size_t i = ready.back();
    ready.pop_back();
    order.push_back(g->nodes[i].get());
    // Walked in reverse for the same reason. In the diamond, taking 0 pushes 2 and then 1; taking
    // 1 leaves node 3 with one wait, taking 2 brings it to zero, and the order is 0, 1, 2, 3.
    for (auto j = after[i].rbegin(); j != after[i].rend(); ++j)
      if (--waiting[*j] == 0) ready.push_back(*j);
  }
  // Nodes on a cycle, and those that wait behind it, never reach zero waits and so are missing
  // from order. An empty graph gives 0 == 0 and is accepted.
  return order.size() == n;
}

// A private copy of a graph with what a launch needs to run it. The order vectors hold plain
// pointers into that copy, so they are valid only while the plan lives. Executable graphs and
// queued launches share a plan by shared_ptr, and the copy is deleted with the last of them.
struct plan {
  cudaGraph_t graph;
  std::vector<CUgraphNode_st*> order;
  std::unordered_map<cudaGraph_t, std::vector<CUgraphNode_st*>> child_orders;  // and bodies
  std::vector<std::shared_ptr<condition_slot>> defaults;  // set again by every launch
  ~plan() { delete_graph(graph); }
};

// Fills child_orders for the nested graphs at every depth, and gives false when one of them has a
// cycle. The order of the top graph is kept apart in plan::order, so the caller computes that one
// itself, as make_plan does.
bool order_children(plan& p, cudaGraph_t g) {
  for (auto& n : g->nodes) {
    std::vector<cudaGraph_t> inner = n->bodies;
    if (n->child != nullptr) inner.push_back(n->child);
    for (cudaGraph_t c : inner)
      if (!dependency_order(c, p.child_orders[c]) || !order_children(p, c)) return false;
    // Only conditions that were made with cudaGraphCondAssignDefault and are used by a node get
    // here. Several nodes may use one handle, and the search keeps its slot from being listed
    // twice.
    if (n->condition && n->condition->assign_default &&
        std::find(p.defaults.begin(), p.defaults.end(), n->condition) == p.defaults.end())
      p.defaults.push_back(n->condition);
  }
  return true;
}

void run_nodes(const plan& p, const std::vector<CUgraphNode_st*>& order);

void run_conditional(const plan& p, const CUgraphNode_st& n) {
  // Held by reference, so each load sees what kernels have stored since the last one. That is how
  // a while node notices a change made inside its own body.
  const std::atomic<unsigned>& value = n.condition->value;
  const auto body = [&](std::size_t i) { run_nodes(p, p.child_orders.at(n.bodies[i])); };
  switch (n.condition_type) {
    case cudaGraphCondTypeIf:
      // With a single body a zero value runs nothing; a second body is the else branch.
      if (value.load() != 0)
        body(0);
      else if (n.bodies.size() == 2)
        body(1);
      break;
    case cudaGraphCondTypeWhile:
      // Tested before each pass, so a value of 0 at the start skips the body altogether. The loop
      // ends only when 0 is stored in the handle; nothing here lowers the value by itself.
      while (value.load() != 0)
        body(0);
      break;
    case cudaGraphCondTypeSwitch:
      // Read once, so the range check and the choice use the same value. With 3 bodies, the values
      // 0 to 2 each pick one, and 3 or more runs none.
      if (const unsigned v = value.load(); v < n.bodies.size()) body(v);
      break;
  }
}

void run_nodes(const plan& p, const std::vector<CUgraphNode_st*>& order) {
  // Nodes run one after another on the calling thread. No result is looked at between them, so
  // after a copy that fails and leaves its error in async_error, the nodes behind it still run.
  for (CUgraphNode_st* n : order) {
    // Only this node is skipped. The nodes that wait for it keep their place in the order and run.
    if (!n->enabled) continue;  // as an empty node
    switch (n->type) {
      case cudaGraphNodeTypeGraph:
        // n->child is the plan's own copy, the same address under which order_children stored the
        // order.
        run_nodes(p, p.child_orders.at(n->child));
        break;
      case cudaGraphNodeTypeEventRecord:
        event_complete_now(n->event);
        break;
      case cudaGraphNodeTypeWaitEvent:
        event_wait_now(n->event);
        break;
      case cudaGraphNodeTypeConditional:
        run_conditional(p, *n);
        break;
      default:
        // Allocation and free nodes get no run function, so they do nothing here: their memory was
        // handed out when the allocation node was added.
        if (n->run) n->run();
    }
  }
}

// Both graphs alike but for their parameters: the same nodes, kinds, edges and kernels.
// error_from is the new graph's end of an edge that differs.
cudaGraphExecUpdateResult compare(cudaGraph_t a, cudaGraph_t b, cudaGraphNode_t* error_node,
                                  cudaGraphNode_t* error_from) {
  // a is the graph in force and b the one offered. Nodes are matched by index and not by identity,
  // so the same nodes added in another order can count as a change. error_node is set before each
  // node's tests, so an early return already names the node of b that differs.
  if (a->nodes.size() != b->nodes.size()) {
    *error_node = nullptr;
    return cudaGraphExecUpdateErrorTopologyChanged;
  }
  for (std::size_t i = 0; i < a->nodes.size(); ++i) {
    const CUgraphNode_st& x = *a->nodes[i];
    const CUgraphNode_st& y = *b->nodes[i];
    *error_node = b->nodes[i].get();
    if (x.type != y.type) return cudaGraphExecUpdateErrorNodeTypeChanged;
    // Edges are compared place by place through the indices of their nodes. The loop runs to the
    // longer list, so a missing edge is found as well as an extra one: deps {0} in a against {0,
    // 1} in b differ at k = 1, and error_from is then b's node 1. When b has the shorter list,
    // error_from is null.
    for (std::size_t k = 0; k < std::max(x.deps.size(), y.deps.size()); ++k)
      if (k >= x.deps.size() || k >= y.deps.size() ||
          index_of(a, x.deps[k]) != index_of(b, y.deps[k])) {
        *error_from = k < y.deps.size() ? y.deps[k] : nullptr;
        return cudaGraphExecUpdateErrorTopologyChanged;
      }
    if (x.type == cudaGraphNodeTypeKernel && x.func != y.func)
      return cudaGraphExecUpdateErrorFunctionChanged;
    // An update cannot move an allocation. A graph and its clones share one address for each
    // block, so those pass.
    if (x.type == cudaGraphNodeTypeMemAlloc || x.type == cudaGraphNodeTypeMemFree)
      if (x.dptr != y.dptr) return cudaGraphExecUpdateErrorNotSupported;
    if (x.type == cudaGraphNodeTypeGraph) {
      // inner and from are dropped. The caller is told of the child graph node in b, not of the
      // node inside it that differs.
      cudaGraphNode_t inner = nullptr, from = nullptr;
      const cudaGraphExecUpdateResult r = compare(x.child, y.child, &inner, &from);
      if (r != cudaGraphExecUpdateSuccess) return r;
    }
    if (x.type == cudaGraphNodeTypeConditional) {
      if (x.condition_type != y.condition_type || x.bodies.size() != y.bodies.size())
        return cudaGraphExecUpdateErrorParametersChanged;
      for (std::size_t k = 0; k < x.bodies.size(); ++k) {
        cudaGraphNode_t inner = nullptr, from = nullptr;
        const cudaGraphExecUpdateResult r = compare(x.bodies[k], y.bodies[k], &inner, &from);
        if (r != cudaGraphExecUpdateSuccess) return r;
      }
    }
  }
  *error_node = nullptr;
  return cudaGraphExecUpdateSuccess;
}

bool kernel_config_valid(const cudaKernelNodeParams& p) {
  // Extents of 0 are refused on each axis. The thread count is multiplied out in 64 bits, after
  // the axes have been checked against their own limits, so a large block does not wrap to a small
  // number. The limit for shared memory is asked for per kernel.
  const dim3 g = p.gridDim, b = p.blockDim;
  return g.x >= 1 && g.y >= 1 && g.z >= 1 && g.x <= max_grid_x && g.y <= max_grid_y &&
         g.z <= max_grid_z && b.x >= 1 && b.y >= 1 && b.z >= 1 && b.x <= max_block_x &&
         b.y <= max_block_y && b.z <= max_block_z &&
         std::uint64_t{b.x} * b.y * b.z <= max_threads_per_block &&
         p.sharedMemBytes <= dynamic_shared_limit(p.func);
}

// The kernel bound to copies of the arguments the parameters point at.
cudaError_t bind_kernel(const cudaKernelNodeParams& p, work_fn* out, bound_args* args) {
  // out and args are written only after the last check has passed, so callers can bind into locals
  // and leave a node untouched when the parameters are refused.
  if (p.func == nullptr) return cudaErrorInvalidDeviceFunction;
  if (p.extra != nullptr) return cudaErrorNotSupported;
  // The kernel comes as an untyped pointer, and kernelParams says nothing of the size of each
  // argument. The binder is what knows the types, so without one the arguments cannot be copied.
  const kernel_binder bind = find_binder(p.func);
  if (bind == nullptr) {
    std::fprintf(stderr,
                 "ravuzav hostrt: kernel node: kernel %p was never named with its type; pass the "
                 "kernel itself at least once (to cudaLaunchKernel, cudaLaunchKernelEx, "
                 "cudaFuncGetAttributes or an occupancy call)\n",
                 p.func);
    return cudaErrorInvalidDeviceFunction;
  }
  if (!kernel_config_valid(p)) return cudaErrorInvalidValue;
  *out = bind(p.func, p.gridDim, p.blockDim, p.kernelParams, p.sharedMemBytes, args);
  return cudaSuccess;
}

// A kernel node's parameters as bind_kernel bound them.
void give_kernel(CUgraphNode_st& n, const cudaKernelNodeParams& p, work_fn& run, bound_args& args) {
  // run and args are moved from, so the caller's are used up. n.kernel still holds the caller's
  // kernelParams pointer, which must not be read from there later; cudaGraphKernelNodeGetParams
  // puts the node's own array in its place.
  n.run = std::move(run);
  n.func = p.func;
  n.kernel = p;
  n.args = std::move(args);
}

// The parameters the generic calls carry, as the kind's own calls take them.
cudaKernelNodeParams kernel_params(const cudaKernelNodeParamsV2& k) {
  // The argument pointers are passed on as they are; the arguments themselves are copied later, in
  // bind_kernel.
  return cudaKernelNodeParams{k.func,           k.gridDim,      k.blockDim,
                              k.sharedMemBytes, k.kernelParams, k.extra};
}
cudaHostNodeParams host_params(const cudaHostNodeParamsV2& h) {
  return cudaHostNodeParams{h.fn, h.userData};
}

const char* type_name(cudaGraphNodeType t) {
  switch (t) {
    case cudaGraphNodeTypeKernel:
      return "kernel";
    case cudaGraphNodeTypeMemcpy:
      return "memcpy";
    case cudaGraphNodeTypeMemset:
      return "memset";
    case cudaGraphNodeTypeHost:
      return "host";
    case cudaGraphNodeTypeGraph:
      return "graph";
    case cudaGraphNodeTypeEmpty:
      return "empty";
    case cudaGraphNodeTypeWaitEvent:
      return "event wait";
    case cudaGraphNodeTypeEventRecord:
      return "event record";
    case cudaGraphNodeTypeMemAlloc:
      return "mem alloc";
    case cudaGraphNodeTypeMemFree:
      return "mem free";
    case cudaGraphNodeTypeConditional:
      return "conditional";
    default:
      return "node";
  }
}

const char* kind_name(cudaMemcpyKind k) {
  switch (k) {
    case cudaMemcpyHostToHost:
      return "host to host";
    case cudaMemcpyHostToDevice:
      return "host to device";
    case cudaMemcpyDeviceToHost:
      return "device to host";
    case cudaMemcpyDeviceToDevice:
      return "device to device";
    default:
      return "default";
  }
}

// What a reader of the file wants to know of a node beyond its kind, on lines of its own.
std::string details(const CUgraphNode_st& n) {
  // The formats below write a backslash followed by an n, not a newline, because DOT turns that
  // pair into a line break inside a label.
  char line[512];
  std::string out;
  switch (n.type) {
    case cudaGraphNodeTypeKernel: {
      const dim3 g = n.kernel.gridDim, b = n.kernel.blockDim;
      const launch_info l{nullptr, n.func, g, b};
      char name[400];
      kernel_name(l, name, sizeof name);
      // A bare quote would end the DOT label and a backslash would start an escape, so both become
      // apostrophes.
      for (char* c = name; *c != 0; ++c)
        if (*c == '"' || *c == '\\') *c = '\'';
      out += std::string("\\n") + name;
      if (g.x != 0) {  // a captured launch refused at once keeps only its kernel
        std::snprintf(line, sizeof line, "\\ngrid [%u,%u,%u], block [%u,%u,%u], %u bytes shared",
                      g.x, g.y, g.z, b.x, b.y, b.z, n.kernel.sharedMemBytes);
        out += line;
      }
      break;
    }
    case cudaGraphNodeTypeMemcpy:
      // Width 0 is left out. A 1-D copy of 0 bytes has it, and so does a node whose copy record
      // was never filled in.
      if (n.copy.extent.width != 0) {
        std::snprintf(line, sizeof line, "\\n%s, %p to %p", kind_name(n.copy.kind),
                      n.copy.srcPtr.ptr, n.copy.dstPtr.ptr);
        out += line;
      }
      break;
    case cudaGraphNodeTypeMemset:
      std::snprintf(line, sizeof line, "\\nvalue %u at %p", n.fill.value, n.fill.dst);
      out += line;
      break;
    case cudaGraphNodeTypeHost:
      if (n.host.fn != nullptr) {
        std::snprintf(line, sizeof line, "\\nfunction %p, data %p",
                      reinterpret_cast<void*>(n.host.fn), n.host.userData);
        out += line;
      }
      break;
    case cudaGraphNodeTypeEventRecord:
    case cudaGraphNodeTypeWaitEvent:
      std::snprintf(line, sizeof line, "\\nevent %p", static_cast<void*>(n.event));
      out += line;
      break;
    case cudaGraphNodeTypeMemAlloc:
    case cudaGraphNodeTypeMemFree:
      std::snprintf(line, sizeof line, "\\nat %p", n.dptr);
      out += line;
      break;
    default:
      break;
  }
  return out;
}

// Writes the nodes and edges of g, then goes into the graphs they own. The prefix keeps names
// unique across the whole drawing: node 0 in the child of node 2 is named 2.0, and node 0 in body
// 1 of node 5 is named 5.1.0.
void write_dot(std::FILE* f, cudaGraph_t g, const std::string& prefix) {
  for (std::size_t i = 0; i < g->nodes.size(); ++i) {
    const CUgraphNode_st& n = *g->nodes[i];
    std::fprintf(f, "  \"%s%zu\" [label=\"%s%zu: %s", prefix.c_str(), i, prefix.c_str(), i,
                 type_name(n.type));
    std::fprintf(f, "%s", details(n).c_str());
    if (!n.label.empty()) std::fprintf(f, "\\n%s", n.label.c_str());
    std::fprintf(f, "\"];\n");
    for (cudaGraphNode_t d : n.deps)
      std::fprintf(f, "  \"%s%zu\" -> \"%s%zu\";\n", prefix.c_str(), index_of(g, d), prefix.c_str(),
                   i);
    if (n.child != nullptr) {
      const std::string inner = prefix + std::to_string(i) + ".";
      // Graphviz draws a box around a subgraph only when its name begins with cluster, hence the
      // prefix on the name.
      std::fprintf(f, "  subgraph \"cluster_%s\" {\n  label=\"child of %s%zu\";\n", inner.c_str(),
                   prefix.c_str(), i);
      write_dot(f, n.child, inner);
      std::fprintf(f, "  }\n");
    }
    for (std::size_t k = 0; k < n.bodies.size(); ++k) {
      const std::string inner = prefix + std::to_string(i) + "." + std::to_string(k) + ".";
      std::fprintf(f, "  subgraph \"cluster_%s\" {\n  label=\"body %zu of %s%zu\";\n",
                   inner.c_str(), k, prefix.c_str(), i);
      write_dot(f, n.bodies[k], inner);
      std::fprintf(f, "  }\n");
    }
  }
}

// Adds a node of the given kind after the dependencies, checking the graph and them first.
cudaError_t add_checked(cudaGraphNode_t* out, cudaGraph_t graph, const cudaGraphNode_t* deps,
                        std::size_t ndeps, cudaGraphNodeType type, cudaGraphNode_t* made) {
  // graph_exists has to come before allowed_in, which reads through graph. out and made are
  // written only on success, and the error is returned unrecorded, so that the public call records
  // it.
  if (out == nullptr || !graph_exists(graph) || !deps_valid(graph, deps, ndeps))
    return cudaErrorInvalidValue;
  if (!allowed_in(graph, type)) return cudaErrorNotSupported;
  *made = graph_add_node(graph, type, deps, ndeps);
  *out = *made;
  return cudaSuccess;
}

}  // namespace

cudaGraphNode_t graph_add_node(cudaGraph_t g, cudaGraphNodeType type, const cudaGraphNode_t* deps,
                               std::size_t ndeps) {
  // Makes no checks of its own. The node goes to the end, so its index is the node count from
  // before the call. Nodes are held by unique_ptr, so the address returned stays the same when the
  // vector grows.
  auto n = std::make_unique<CUgraphNode_st>();
  n->graph = g;
  n->type = type;
  n->deps.assign(deps, deps + ndeps);
  g->nodes.push_back(std::move(n));
  return g->nodes.back().get();
}

// The switch has no default, which lets a compiler warn when a work_kind is added without a case.
// A value outside the list comes out as an empty node.
cudaGraphNodeType node_type_of(work_kind kind) {
  switch (kind) {
    case work_kind::kernel:
      return cudaGraphNodeTypeKernel;
    case work_kind::memcpy:
      return cudaGraphNodeTypeMemcpy;
    case work_kind::memset:
      return cudaGraphNodeTypeMemset;
    case work_kind::host:
      return cudaGraphNodeTypeHost;
    case work_kind::empty:
      break;
  }
  return cudaGraphNodeTypeEmpty;
}

bool graph_deps_valid(cudaGraph_t g, const cudaGraphNode_t* deps, const cudaGraphEdgeData* edges,
                      std::size_t n) {
  // Nodes store only which nodes they wait for and have no place for ports or edge types. Values
  // other than 0 would be lost without notice, so they are refused.
  if (edges != nullptr)
    for (std::size_t i = 0; i < n; ++i)
      if (edges[i].from_port != 0 || edges[i].to_port != 0 || edges[i].type != 0) return false;
  return deps_valid(g, deps, n);
}

void graph_remove_nodes(cudaGraph_t g, const std::vector<cudaGraphNode_t>& nodes) {
  // A set, because each dependency of each node in the graph is looked up in it.
  const std::unordered_set<cudaGraphNode_t> gone(nodes.begin(), nodes.end());
  for (auto& n : g->nodes) {
    auto& d = n->deps;
    d.erase(std::remove_if(d.begin(), d.end(), [&](cudaGraphNode_t x) { return gone.count(x); }),
            d.end());
  }
  g->nodes.erase(std::remove_if(g->nodes.begin(), g->nodes.end(),
                                [&](const std::unique_ptr<CUgraphNode_st>& n) {
                                  // delete_owned must run here, before the erase frees the node,
                                  // because destroying a node does not delete its child or its
                                  // bodies. The nodes that stay keep their relative order.
                                  if (gone.count(n.get()) == 0) return false;
                                  delete_owned(*n);
                                  return true;
                                }),
                 g->nodes.end());
}

// The answer holds for the moment of the call, since the lock is released on return. A graph must
// therefore not be destroyed on one thread while another is still using it.
bool graph_exists(cudaGraph_t g) {
  graph_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return g != nullptr && r.graphs.count(g) != 0;
}

// For graphs that must pass graph_exists: those users create or clone, the bodies of conditional
// nodes, and the scratch graphs of set_exec_node and set_graph_node.
cudaGraph_t graph_new() {
  cudaGraph_t g = new CUgraph_st;
  graph_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.graphs.insert(g);
  return g;
}

void graph_delete(cudaGraph_t g) {
  {
    // The lock is dropped before delete_graph, which takes it again through unregister for nested
    // graphs. std::mutex is not recursive, so holding it across that call would deadlock.
    graph_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.graphs.erase(g);
  }
  delete_graph(g);
}

}  // namespace hostrt
}  // namespace ravuzav

graph_memory::~graph_memory() {
  for (void* p : blocks)
    cudaFree(p);
}

struct CUgraphExec_st {
  // Replaced as a whole, while a plan set here is not changed in place. A launch takes its own
  // reference, and so goes on with its plan after an update, a parameter change or the end of this
  // object.
  std::shared_ptr<const ravuzav::hostrt::plan> current;
  // Kept for cudaGraphExecGetFlags; launches do not look at it.
  unsigned long long flags;
  // The source graph's nodes by address, for the calls that name one: the copy's node at the
  // same index is the one they change.
  std::unordered_map<cudaGraphNode_t, std::size_t> source;
};

using namespace ravuzav::hostrt;

namespace {

// Guards the set of live executable graphs and also their current and source members.
std::mutex exec_lock;
std::unordered_set<cudaGraphExec_t>& execs() {
  static lasting<std::unordered_set<cudaGraphExec_t>> e;
  return e.get();
}
bool exec_exists(cudaGraphExec_t e) {
  std::lock_guard<std::mutex> guard(exec_lock);
  return e != nullptr && execs().count(e) != 0;
}

cudaError_t make_plan(cudaGraph_t graph, std::shared_ptr<const plan>* out) {
  // Nothing reaches out unless the graph and the graphs nested in it can be ordered. On a cycle p
  // goes out of scope, and the plan's destructor deletes the copy.
  auto p = std::make_shared<plan>();
  p->graph = clone_graph(graph);
  if (!dependency_order(p->graph, p->order) || !order_children(*p, p->graph))
    return cudaErrorInvalidValue;
  *out = std::move(p);
  return cudaSuccess;
}

void map_source(cudaGraphExec_t e, cudaGraph_t graph) {
  // Must be given the graph the current plan was just made from, since the indices are those of
  // its nodes. Old addresses are cleared, so after an update only the new graph's nodes are
  // recognised.
  e->source.clear();
  for (std::size_t i = 0; i < graph->nodes.size(); ++i)
    e->source[graph->nodes[i].get()] = i;
}

}  // namespace

cudaError_t cudaGraphCreate(cudaGraph_t* pGraph, unsigned int flags) {
  if (pGraph == nullptr || flags != 0) return record(cudaErrorInvalidValue);
  *pGraph = graph_new();
  return cudaSuccess;
}

// A conditional node's body is its node's, gone with it.
cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
  // Bodies and children that were handed out are registered like other graphs, so graph_exists
  // alone would let them be deleted here and then a second time with their node.
  if (!graph_exists(graph) || graph->owner != nullptr || graph->embedded)
    return record(cudaErrorInvalidValue);
  graph_delete(graph);
  return cudaSuccess;
}

cudaError_t cudaGraphClone(cudaGraph_t* pGraphClone, cudaGraph_t originalGraph) {
  if (pGraphClone == nullptr || !graph_exists(originalGraph)) return record(cudaErrorInvalidValue);
  // Its conditions belong to it alone.
  if (has_conditional(originalGraph)) return record(cudaErrorNotSupported);
  // Registered, because the user will pass it to the other graph calls. Handles made for the
  // source graph stay with it, and the clone starts with none.
  cudaGraph_t c = graph_new();
  copy_nodes(originalGraph, c);
  *pGraphClone = c;
  return cudaSuccess;
}

cudaError_t cudaGraphAddKernelNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                   const cudaGraphNode_t* pDependencies,
                                   std::size_t numDependencies,
                                   const cudaKernelNodeParams* pNodeParams) {
  if (pNodeParams == nullptr || pGraphNode == nullptr) return record(cudaErrorInvalidValue);
  // The kernel is bound before a node is added, so a bad kernel or configuration leaves the graph
  // as it was.
  work_fn run;
  bound_args args;
  if (const cudaError_t e = bind_kernel(*pNodeParams, &run, &args); e != cudaSuccess)
    return record(e);
  cudaGraphNode_t n;
  if (const cudaError_t e = add_checked(pGraphNode, graph, pDependencies, numDependencies,
                                        cudaGraphNodeTypeKernel, &n);
      e != cudaSuccess)
    return record(e);
  give_kernel(*n, *pNodeParams, run, args);
  return cudaSuccess;
}

// kernelParams points at the node's own copies of the arguments, valid while it keeps them
// (until the node goes or takes new parameters), for a captured launch's node too.
cudaError_t cudaGraphKernelNodeGetParams(cudaGraphNode_t node, cudaKernelNodeParams* pNodeParams) {
  if (!is_node(node, cudaGraphNodeTypeKernel) || pNodeParams == nullptr)
    return record(cudaErrorInvalidValue);
  *pNodeParams = node->kernel;
  pNodeParams->func = const_cast<void*>(node->func);
  // The array belongs to the node, so the caller must not free it. A node without bound arguments
  // gives null.
  pNodeParams->kernelParams = node->args.values ? node->args.pointers.data() : nullptr;
  return cudaSuccess;
}

cudaError_t cudaGraphKernelNodeSetParams(cudaGraphNode_t node,
                                         const cudaKernelNodeParams* pNodeParams) {
  if (!is_node(node, cudaGraphNodeTypeKernel) || pNodeParams == nullptr)
    return record(cudaErrorInvalidValue);
  // This accepts a different kernel too, which cudaGraphExecKernelNodeSetParams refuses.
  // Executable graphs made earlier keep the old one, and cudaGraphExecUpdate then reports a
  // changed function.
  work_fn run;
  bound_args args;
  if (const cudaError_t e = bind_kernel(*pNodeParams, &run, &args); e != cudaSuccess)
    return record(e);
  give_kernel(*node, *pNodeParams, run, args);
  return cudaSuccess;
}

// The copy is checked when the node runs, as cudaMemcpy3D checks it.
cudaError_t cudaGraphAddMemcpyNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                   const cudaGraphNode_t* pDependencies,
                                   std::size_t numDependencies,
                                   const cudaMemcpy3DParms* pCopyParams) {
  if (pCopyParams == nullptr) return record(cudaErrorInvalidValue);
  cudaGraphNode_t n;
  if (const cudaError_t e = add_checked(pGraphNode, graph, pDependencies, numDependencies,
                                        cudaGraphNodeTypeMemcpy, &n);
      e != cudaSuccess)
    return record(e);
  // Captured by value, so the caller's struct need not outlive this call. The memory it points at
  // must still be there when the node runs.
  const cudaMemcpy3DParms p = *pCopyParams;
  n->copy = p;
  n->run = [p] {
    // No caller is waiting for a result when the node runs, so the error is left in the running
    // thread's async_error.
    if (const cudaError_t e = cudaMemcpy3D(&p); e != cudaSuccess) this_thread().async_error = e;
  };
  return cudaSuccess;
}

cudaError_t cudaGraphAddMemcpyNode1D(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                     const cudaGraphNode_t* pDependencies,
                                     std::size_t numDependencies, void* dst, const void* src,
                                     std::size_t count, cudaMemcpyKind kind) {
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault)
    return record(cudaErrorInvalidMemcpyDirection);
  // Null pointers are let through for a copy of 0 bytes.
  if (count != 0 && (dst == nullptr || src == nullptr)) return record(cudaErrorInvalidValue);
  cudaGraphNode_t n;
  if (const cudaError_t e = add_checked(pGraphNode, graph, pDependencies, numDependencies,
                                        cudaGraphNodeTypeMemcpy, &n);
      e != cudaSuccess)
    return record(e);
  // This record is for queries and the DOT file and describes a single row: 64 bytes become pitch
  // 64, width 64 and height 1, with an extent of 64 x 1 x 1. The run function uses the plain
  // arguments and not this record.
  n->copy.srcPtr = make_cudaPitchedPtr(const_cast<void*>(src), count, count, 1);
  n->copy.dstPtr = make_cudaPitchedPtr(dst, count, count, 1);
  n->copy.extent = make_cudaExtent(count, 1, 1);
  n->copy.kind = kind;
  n->run = [dst, src, count, kind] {
    if (const cudaError_t e = cudaMemcpy(dst, src, count, kind); e != cudaSuccess)
      this_thread().async_error = e;
  };
  n->label = std::to_string(count) + " bytes";
  return cudaSuccess;
}

// Elements of 1, 2 or 4 bytes, each set to value, in rows of width elements pitch bytes apart.
cudaError_t cudaGraphAddMemsetNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                   const cudaGraphNode_t* pDependencies,
                                   std::size_t numDependencies,
                                   const cudaMemsetParams* pMemsetParams) {
  if (pMemsetParams == nullptr) return record(cudaErrorInvalidValue);
  const cudaMemsetParams p = *pMemsetParams;
  const unsigned size = p.elementSize;
  // pitch matters only when there is a second row. The range ends with the last element, without
  // that row's padding: width 3, height 2, elements of 4 bytes and pitch 16 give 1 x 16 + 3 x 4 =
  // 28 bytes. A width or height of 0 is taken apart, because height - 1 would wrap around for
  // height 0.
  if ((size != 1 && size != 2 && size != 4) || p.dst == nullptr ||
      (p.height > 1 && p.pitch < p.width * size) ||
      !is_device_range(
          p.dst, p.height == 0 || p.width == 0 ? 0 : (p.height - 1) * p.pitch + p.width * size))
    return record(cudaErrorInvalidValue);
  cudaGraphNode_t n;
  if (const cudaError_t e = add_checked(pGraphNode, graph, pDependencies, numDependencies,
                                        cudaGraphNodeTypeMemset, &n);
      e != cudaSuccess)
    return record(e);
  n->fill = p;
  n->run = [p, size] {
    const running_work running;
    for (std::size_t r = 0; r < p.height; ++r) {
      unsigned char* row = static_cast<unsigned char*>(p.dst) + r * p.pitch;
      // The element is copied bytewise, so dst need not be aligned to its size. For value
      // 0x01020304 and elements of 2 bytes, each one gets the bytes 04 03.
      for (std::size_t i = 0; i < p.width; ++i)
        std::memcpy(row + i * size, &p.value, size);  // little-endian: the low bytes
    }
  };
  n->label = std::to_string(p.width) + "x" + std::to_string(p.height) + " of " +
             std::to_string(size) + " bytes";
  return cudaSuccess;
}

cudaError_t cudaGraphAddHostNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                 const cudaGraphNode_t* pDependencies, std::size_t numDependencies,
                                 const cudaHostNodeParams* pNodeParams) {
  if (pNodeParams == nullptr || pNodeParams->fn == nullptr) return record(cudaErrorInvalidValue);
  cudaGraphNode_t n;
  if (const cudaError_t e =
          add_checked(pGraphNode, graph, pDependencies, numDependencies, cudaGraphNodeTypeHost, &n);
      e != cudaSuccess)
    return record(e);
  // The struct is copied, but userData stays the pointer it was, so what it points at must last
  // for as long as launches may run the node.
  const cudaHostNodeParams p = *pNodeParams;
  n->host = p;
  n->run = [p] { p.fn(p.userData); };
  return cudaSuccess;
}

cudaError_t cudaGraphAddChildGraphNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                       const cudaGraphNode_t* pDependencies,
                                       std::size_t numDependencies, cudaGraph_t childGraph) {
  if (!graph_exists(childGraph) || childGraph == graph) return record(cudaErrorInvalidValue);
  if (has_conditional(childGraph)) return record(cudaErrorNotSupported);
  cudaGraphNode_t n;
  if (const cudaError_t e = add_checked(pGraphNode, graph, pDependencies, numDependencies,
                                        cudaGraphNodeTypeGraph, &n);
      e != cudaSuccess)
    return record(e);
  // Cloned only after the node was accepted, so a refusal leaves no copy to delete. Later changes
  // to childGraph do not reach this node, while changes to the graph from
  // cudaGraphChildGraphNodeGetGraph do.
  n->child = clone_graph(childGraph);
  return cudaSuccess;
}

cudaError_t cudaGraphAddEmptyNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                  const cudaGraphNode_t* pDependencies,
                                  std::size_t numDependencies) {
  cudaGraphNode_t n;
  return record(
      add_checked(pGraphNode, graph, pDependencies, numDependencies, cudaGraphNodeTypeEmpty, &n));
}

namespace {
cudaError_t add_event_node(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                           const cudaGraphNode_t* deps, std::size_t ndeps, cudaEvent_t event,
                           cudaGraphNodeType type) {
  // The event is checked before the graph, so a bad event gives cudaErrorInvalidResourceHandle
  // even when the graph is bad too. The node keeps only the handle, and run_nodes uses the event
  // again each time the node runs.
  if (!event_exists(event)) return record(cudaErrorInvalidResourceHandle);
  cudaGraphNode_t n;
  if (const cudaError_t e = add_checked(pGraphNode, graph, deps, ndeps, type, &n); e != cudaSuccess)
    return record(e);
  n->event = event;
  return cudaSuccess;
}
}  // namespace

cudaError_t cudaGraphAddEventRecordNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                        const cudaGraphNode_t* pDependencies,
                                        std::size_t numDependencies, cudaEvent_t event) {
  return add_event_node(pGraphNode, graph, pDependencies, numDependencies, event,
                        cudaGraphNodeTypeEventRecord);
}

cudaError_t cudaGraphAddEventWaitNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                      const cudaGraphNode_t* pDependencies,
                                      std::size_t numDependencies, cudaEvent_t event) {
  return add_event_node(pGraphNode, graph, pDependencies, numDependencies, event,
                        cudaGraphNodeTypeWaitEvent);
}

cudaError_t cudaGraphAddMemAllocNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                     const cudaGraphNode_t* pDependencies,
                                     std::size_t numDependencies,
                                     cudaMemAllocNodeParams* nodeParams) {
  if (nodeParams == nullptr || nodeParams->bytesize == 0 ||
      nodeParams->poolProps.allocType != cudaMemAllocationTypePinned ||
      nodeParams->poolProps.location.type != cudaMemLocationTypeDevice)
    return record(cudaErrorInvalidValue);
  // add_checked makes these checks again further down, but memory is taken in between. Here a bad
  // graph, bad dependencies or a conditional body end the call before cudaMalloc.
  if (!graph_exists(graph) || !deps_valid(graph, pDependencies, numDependencies))
    return record(cudaErrorInvalidValue);
  if (!allowed_in(graph, cudaGraphNodeTypeMemAlloc)) return record(cudaErrorNotSupported);
  int device = 0;
  cudaGetDevice(&device);
  // cudaMalloc allocates on the current device, so a request that names another one cannot be met.
  if (nodeParams->poolProps.location.id != device) return record(cudaErrorInvalidDevice);
  void* p = nullptr;
  if (const cudaError_t e = cudaMalloc(&p, nodeParams->bytesize); e != cudaSuccess) return e;
  // From here the block belongs to the graph's shared list and not to the node, so destroying the
  // node does not free it.
  graph->memory->blocks.push_back(p);
  cudaGraphNode_t n;
  add_checked(pGraphNode, graph, pDependencies, numDependencies, cudaGraphNodeTypeMemAlloc, &n);
  n->dptr = p;
  n->bytes = nodeParams->bytesize;
  n->label = std::to_string(n->bytes) + " bytes";
  // The address is fixed before the first launch, so the caller can use it at once in the
  // parameters of later nodes.
  nodeParams->dptr = p;
  return cudaSuccess;
}

cudaError_t cudaGraphAddMemFreeNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                    const cudaGraphNode_t* pDependencies,
                                    std::size_t numDependencies, void* dptr) {
  if (!graph_exists(graph)) return record(cudaErrorInvalidValue);
  // The address must come from an allocation node of this graph or of one that shares its memory,
  // such as its clone. Running the node releases nothing; the block stays until the shared list
  // goes.
  const auto& owned = graph->memory->blocks;
  if (std::find(owned.begin(), owned.end(), dptr) == owned.end())
    return record(cudaErrorInvalidValue);
  cudaGraphNode_t n;
  if (const cudaError_t e = add_checked(pGraphNode, graph, pDependencies, numDependencies,
                                        cudaGraphNodeTypeMemFree, &n);
      e != cudaSuccess)
    return record(e);
  n->dptr = dptr;
  return cudaSuccess;
}

cudaError_t cudaGraphConditionalHandleCreate(cudaGraphConditionalHandle* pHandle_out,
                                             cudaGraph_t graph, unsigned int defaultLaunchValue,
                                             unsigned int flags) {
  if (pHandle_out == nullptr || !graph_exists(graph) || (flags & ~cudaGraphCondAssignDefault) != 0)
    return record(cudaErrorInvalidValue);
  auto slot = std::make_shared<condition_slot>();
  slot->graph = graph;
  slot->default_value = defaultLaunchValue;
  // Without the flag the default is stored once, below, and each launch starts from whatever value
  // was left behind. With it, the slot gets into plan::defaults and is set anew.
  slot->assign_default = (flags & cudaGraphCondAssignDefault) != 0;
  slot->value.store(defaultLaunchValue);
  {
    condition_registry& r = conditions();
    std::lock_guard<std::mutex> guard(r.lock);
    // Expired entries are swept out when the count is a multiple of 64, which spreads the cost
    // over many calls. If 10 of 64 entries are live, 10 remain and the next sweep comes at 64
    // again; if all 64 are live, it comes at 128.
    if (r.slots.size() >= 64 && r.slots.size() % 64 == 0)
      for (auto it = r.slots.begin(); it != r.slots.end();)
        it = it->second.expired() ? r.slots.erase(it) : std::next(it);
    slot->id = r.next++;
    r.slots[slot->id] = slot;
  }
  // This strong reference keeps the handle live before a node uses it, since the registry's own is
  // weak.
  graph->conditions.push_back(slot);
  *pHandle_out = slot->id;
  return cudaSuccess;
}

// A handle no graph holds any more is a fault of the kernel that names it.
void cudaGraphSetConditional(cudaGraphConditionalHandle handle, unsigned int value) {
  // The local shared_ptr holds the slot until the store is done, even if its last graph is
  // destroyed meanwhile.
  if (const std::shared_ptr<condition_slot> slot = find_condition(handle)) {
    slot->value.store(value);
    return;
  }
  // Outside a running kernel there is no launch to fail, so an unknown handle is ignored there.
  if (launch_info* l = running_launch()) {
    diagnose(*l, "cudaGraphSetConditional: %llu is not a live conditional handle", handle);
    l->fail(cudaErrorInvalidValue);
  }
}

namespace {

// The handle must be made for the node's graph or a graph whose conditional body holds it.
cudaError_t add_conditional(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                            const cudaGraphNode_t* deps, std::size_t ndeps,
                            cudaConditionalNodeParams& p) {
  if (!graph_exists(graph)) return cudaErrorInvalidValue;
  // The search goes from graph to the graph of the conditional node that owns it, and so on up. A
  // handle made for G is thus accepted for a conditional in G, in a body of G and in a body inside
  // that one. A child graph has no owner, so the search ends there. With an unknown handle the
  // loop does not start.
  std::shared_ptr<condition_slot> slot = find_condition(p.handle);
  bool reachable = false;
  for (cudaGraph_t g = graph; slot && g != nullptr && !reachable;
       g = g->owner != nullptr ? g->owner->graph : nullptr)
    reachable = slot->graph == g;
  if (!reachable) return cudaErrorInvalidValue;
  // A while takes one body, an if takes one or two, and a switch takes at least one. An unknown
  // type gives false, which also keeps the kinds[p.type] lookup further down within its three
  // entries.
  const bool size_fits = p.type == cudaGraphCondTypeWhile    ? p.size == 1
                         : p.type == cudaGraphCondTypeIf     ? p.size == 1 || p.size == 2
                         : p.type == cudaGraphCondTypeSwitch ? p.size >= 1
                                                             : false;
  if (!size_fits) return cudaErrorInvalidValue;
  cudaGraphNode_t n;
  if (const cudaError_t e =
          add_checked(pGraphNode, graph, deps, ndeps, cudaGraphNodeTypeConditional, &n);
      e != cudaSuccess)
    return e;
  n->condition = std::move(slot);
  n->condition_type = p.type;
  // graph_new registers each body, so the ordinary add calls accept it. The owner link is what
  // limits the kinds of node it may hold and lets handles of the graphs above be used in it.
  for (unsigned i = 0; i < p.size; ++i) {
    n->bodies.push_back(graph_new());
    n->bodies.back()->owner = n;
  }
  static const char* const kinds[] = {"if", "while", "switch"};
  n->label = std::string(kinds[p.type]) + ", handle " + std::to_string(p.handle);
  // Taken after the loop, because push_back may move the array. It points into the node itself, so
  // it is valid only while the node lives, and the caller must not free it.
  p.phGraph_out = n->bodies.data();
  return cudaSuccess;
}

// Compares raw bytes, so it serves reserved arrays and whole edge structs alike. An n of 0 gives
// true.
bool zero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

}  // namespace

cudaError_t cudaGraphAddNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                             const cudaGraphNode_t* pDependencies,
                             const cudaGraphEdgeData* dependencyData, std::size_t numDependencies,
                             cudaGraphNodeParams* nodeParams) {
  // A caller that sets a field this code does not know is refused, so its request is not carried
  // out with that part ignored.
  if (nodeParams == nullptr || !zero(nodeParams->reserved0, sizeof nodeParams->reserved0) ||
      nodeParams->reserved2 != 0)
    return record(cudaErrorInvalidValue);
  if (dependencyData != nullptr)
    for (std::size_t i = 0; i < numDependencies; ++i)
      if (!zero(&dependencyData[i], sizeof dependencyData[i])) return record(cudaErrorInvalidValue);
  cudaGraphNode_t* const out = pGraphNode;
  const cudaGraphNode_t* const deps = pDependencies;
  const std::size_t n = numDependencies;
  // A reference and not a copy, because the allocation and conditional cases write results back
  // into the caller's struct through it: the address handed out and the array of bodies.
  cudaGraphNodeParams& p = *nodeParams;
  switch (p.type) {
    case cudaGraphNodeTypeKernel: {
      const cudaKernelNodeParams k = kernel_params(p.kernel);
      return cudaGraphAddKernelNode(out, graph, deps, n, &k);
    }
    case cudaGraphNodeTypeMemcpy:
      if (p.memcpy.flags != 0 || !zero(p.memcpy.reserved, sizeof p.memcpy.reserved))
        return record(cudaErrorInvalidValue);
      return cudaGraphAddMemcpyNode(out, graph, deps, n, &p.memcpy.copyParams);
    case cudaGraphNodeTypeMemset:
      return cudaGraphAddMemsetNode(out, graph, deps, n, &p.memset);
    case cudaGraphNodeTypeHost: {
      const cudaHostNodeParams h = host_params(p.host);
      return cudaGraphAddHostNode(out, graph, deps, n, &h);
    }
    case cudaGraphNodeTypeGraph:
      // The child is cloned by the call below, so a request for another kind of ownership cannot
      // be honoured.
      if (p.graph.ownership != cudaGraphChildGraphOwnershipClone)
        return record(cudaErrorNotSupported);
      return cudaGraphAddChildGraphNode(out, graph, deps, n, p.graph.graph);
    case cudaGraphNodeTypeEmpty:
      return cudaGraphAddEmptyNode(out, graph, deps, n);
    case cudaGraphNodeTypeWaitEvent:
      return cudaGraphAddEventWaitNode(out, graph, deps, n, p.eventWait.event);
    case cudaGraphNodeTypeEventRecord:
      return cudaGraphAddEventRecordNode(out, graph, deps, n, p.eventRecord.event);
    case cudaGraphNodeTypeMemAlloc:
      return cudaGraphAddMemAllocNode(out, graph, deps, n, &p.alloc);
    case cudaGraphNodeTypeMemFree:
      return cudaGraphAddMemFreeNode(out, graph, deps, n, p.free.dptr);
    case cudaGraphNodeTypeConditional:
      return record(add_conditional(out, graph, deps, n, p.conditional));
    case cudaGraphNodeTypeExtSemaphoreSignal:
    case cudaGraphNodeTypeExtSemaphoreWait:
      return record(cudaErrorNotSupported);
    default:
      return record(cudaErrorInvalidValue);
  }
}

cudaError_t cudaGraphAddNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                             const cudaGraphNode_t* pDependencies, std::size_t numDependencies,
                             cudaGraphNodeParams* nodeParams) {
  // Null edge data stands for plain edges.
  return cudaGraphAddNode(pGraphNode, graph, pDependencies, nullptr, numDependencies, nodeParams);
}

cudaError_t cudaGraphAddDependencies(cudaGraph_t graph, const cudaGraphNode_t* from,
                                     const cudaGraphNode_t* to, const cudaGraphEdgeData* edgeData,
                                     std::size_t numDependencies) {
  if (!graph_exists(graph) || (numDependencies != 0 && (from == nullptr || to == nullptr)))
    return record(cudaErrorInvalidValue);
  if (edgeData != nullptr)
    for (std::size_t i = 0; i < numDependencies; ++i)
      if (edgeData[i].from_port != 0 || edgeData[i].to_port != 0 || edgeData[i].type != 0)
        return record(cudaErrorInvalidValue);
  // The whole list is checked before the first edge is added, so a refusal changes nothing. Here
  // only a node that waits for itself is caught; a longer cycle, such as 0 to 1 and back to 0,
  // shows up when make_plan cannot order the graph.
  for (std::size_t i = 0; i < numDependencies; ++i) {
    if (from[i] == nullptr || to[i] == nullptr || from[i]->graph != graph ||
        to[i]->graph != graph || from[i] == to[i])
      return record(cudaErrorInvalidValue);
    const auto& d = to[i]->deps;
    if (std::find(d.begin(), d.end(), from[i]) != d.end()) return record(cudaErrorInvalidValue);
  }
  for (std::size_t i = 0; i < numDependencies; ++i)
    to[i]->deps.push_back(from[i]);
  return cudaSuccess;
}

cudaError_t cudaGraphNodeGetType(cudaGraphNode_t node, cudaGraphNodeType* pType) {
  if (node == nullptr || pType == nullptr) return record(cudaErrorInvalidValue);
  *pType = node->type;
  return cudaSuccess;
}

// With nodes null only the count is given; otherwise up to *numNodes are written and the count
// becomes how many were.
cudaError_t cudaGraphGetNodes(cudaGraph_t graph, cudaGraphNode_t* nodes, std::size_t* numNodes) {
  if (!graph_exists(graph) || numNodes == nullptr) return record(cudaErrorInvalidValue);
  const std::size_t n = graph->nodes.size();
  if (nodes == nullptr) {
    *numNodes = n;
    return cudaSuccess;
  }
  // With 5 nodes and *numNodes of 3, the first 3 by index are written and *numNodes stays 3; with
  // room for 8, all 5 are written and it becomes 5.
  const std::size_t k = std::min(n, *numNodes);
  for (std::size_t i = 0; i < k; ++i)
    nodes[i] = graph->nodes[i].get();
  *numNodes = k;
  return cudaSuccess;
}

cudaError_t cudaGraphGetRootNodes(cudaGraph_t graph, cudaGraphNode_t* pRootNodes,
                                  std::size_t* pNumRootNodes) {
  if (!graph_exists(graph) || pNumRootNodes == nullptr) return record(cudaErrorInvalidValue);
  std::vector<cudaGraphNode_t> roots;
  for (const auto& n : graph->nodes)
    if (n->deps.empty()) roots.push_back(n.get());
  if (pRootNodes == nullptr) {
    *pNumRootNodes = roots.size();
    return cudaSuccess;
  }
  // On entry *pNumRootNodes is the room in the array, and on return the number written.
  const std::size_t k = std::min(roots.size(), *pNumRootNodes);
  std::copy(roots.begin(), roots.begin() + static_cast<std::ptrdiff_t>(k), pRootNodes);
  *pNumRootNodes = k;
  return cudaSuccess;
}

cudaError_t cudaGraphGetEdges(cudaGraph_t graph, cudaGraphNode_t* from, cudaGraphNode_t* to,
                              cudaGraphEdgeData* edgeData, std::size_t* numEdges) {
  // from and to are either both null, to ask for the count, or both given.
  if (!graph_exists(graph) || numEdges == nullptr || ((from == nullptr) != (to == nullptr)))
    return record(cudaErrorInvalidValue);
  std::size_t total = 0;
  for (const auto& n : graph->nodes)
    total += n->deps.size();
  if (from == nullptr) {
    *numEdges = total;
    return cudaSuccess;
  }
  // Edges come out grouped by the node that waits. The break leaves only the inner loop, but k
  // then stays at *numEdges, so the nodes that follow write nothing either.
  std::size_t k = 0;
  for (const auto& n : graph->nodes)
    for (cudaGraphNode_t d : n->deps) {
      if (k == *numEdges) break;
      from[k] = d;
      to[k] = n.get();
      if (edgeData != nullptr) edgeData[k] = cudaGraphEdgeData{};
      ++k;
    }
  *numEdges = k;
  return cudaSuccess;
}

cudaError_t cudaGraphDebugDotPrint(cudaGraph_t graph, const char* path, unsigned int) {
  if (!graph_exists(graph) || path == nullptr) return record(cudaErrorInvalidValue);
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) return record(cudaErrorOperatingSystem);
  std::fprintf(f, "digraph \"graph %p\" {\n", static_cast<void*>(graph));
  write_dot(f, graph, "");
  std::fprintf(f, "}\n");
  // Output is buffered, so a failed write, on a full disk for example, may show up only when
  // fclose flushes it.
  return std::fclose(f) == 0 ? cudaSuccess : record(cudaErrorOperatingSystem);
}

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* pGraphExec, cudaGraph_t graph,
                                 unsigned long long flags) {
  return cudaGraphInstantiateWithFlags(pGraphExec, graph, flags);
}

cudaError_t cudaGraphInstantiateWithFlags(cudaGraphExec_t* pGraphExec, cudaGraph_t graph,
                                          unsigned long long flags) {
  // Bits outside this set are refused. The known ones are stored with the executable graph and do
  // not alter the plan.
  constexpr unsigned long long known =
      cudaGraphInstantiateFlagAutoFreeOnLaunch | cudaGraphInstantiateFlagUpload |
      cudaGraphInstantiateFlagDeviceLaunch | cudaGraphInstantiateFlagUseNodePriority;
  if (pGraphExec == nullptr || !graph_exists(graph) || (flags & ~known) != 0)
    return record(cudaErrorInvalidValue);
  *pGraphExec = nullptr;
  std::shared_ptr<const plan> p;
  if (const cudaError_t e = make_plan(graph, &p); e != cudaSuccess) return record(e);
  auto* exec = new CUgraphExec_st{std::move(p), flags, {}};
  // The map is filled before the handle enters execs(), so a handle that exec_exists accepts is
  // complete.
  map_source(exec, graph);
  {
    std::lock_guard<std::mutex> guard(exec_lock);
    execs().insert(exec);
  }
  *pGraphExec = exec;
  return cudaSuccess;
}

// Under capture, a launch becomes one node of the capturing graph.
cudaError_t cudaGraphLaunch(cudaGraphExec_t graphExec, cudaStream_t stream) {
  if (!exec_exists(graphExec)) return record(cudaErrorInvalidValue);
  std::shared_ptr<const plan> p;
  {
    std::lock_guard<std::mutex> guard(exec_lock);
    // Only this pointer copy needs the lock. After it the launch has its own reference, and a
    // later update swaps current without touching the plan held here.
    p = graphExec->current;
  }
  return record(issue_work(stream, work_kind::empty, [p] {
    // This happens when the work runs and not when cudaGraphLaunch is called. Of two launches
    // queued on one stream, the second therefore starts from the defaults again, whatever the
    // first left in the conditions.
    for (const auto& c : p->defaults)
      c->value.store(c->default_value);
    run_nodes(*p, p->order);
  }));
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t graphExec) {
  {
    std::lock_guard<std::mutex> guard(exec_lock);
    // The erase is both the check and the removal under one lock, so of two calls with the same
    // handle only one goes on to the delete.
    if (graphExec == nullptr || execs().erase(graphExec) == 0) return record(cudaErrorInvalidValue);
  }
  delete graphExec;  // queued launches keep their plan
  return cudaSuccess;
}

cudaError_t cudaGraphExecUpdate(cudaGraphExec_t hGraphExec, cudaGraph_t hGraph,
                                cudaGraphExecUpdateResultInfo* resultInfo) {
  if (!exec_exists(hGraphExec) || !graph_exists(hGraph) || resultInfo == nullptr)
    return record(cudaErrorInvalidValue);
  *resultInfo = cudaGraphExecUpdateResultInfo{cudaGraphExecUpdateSuccess, nullptr, nullptr};
  // Held from the comparison to the swap, so no other call can replace current in between.
  std::lock_guard<std::mutex> guard(exec_lock);
  cudaGraphNode_t error_node = nullptr, error_from = nullptr;
  const cudaGraphExecUpdateResult r =
      compare(hGraphExec->current->graph, hGraph, &error_node, &error_from);
  if (r != cudaGraphExecUpdateSuccess) {
    *resultInfo = cudaGraphExecUpdateResultInfo{r, error_node, error_from};
    return record(cudaErrorGraphExecUpdateFailure);
  }
  std::shared_ptr<const plan> p;
  // The new plan is a fresh copy of hGraph and not a patch of the old one. Parameters and enabled
  // states that were set on this executable graph alone give way to those of hGraph.
  if (const cudaError_t e = make_plan(hGraph, &p); e != cudaSuccess) return record(e);
  hGraphExec->current = std::move(p);
  map_source(hGraphExec, hGraph);
  return cudaSuccess;
}

namespace {

// The nodes asked for, or only their count when out is null; as many as fit otherwise.
cudaError_t give_nodes(const std::vector<cudaGraphNode_t>& nodes, cudaGraphNode_t* out,
                       cudaGraphEdgeData* edges, std::size_t* count) {
  if (count == nullptr) return record(cudaErrorInvalidValue);
  if (out == nullptr) {
    *count = nodes.size();
    return cudaSuccess;
  }
  const std::size_t k = std::min(nodes.size(), *count);
  for (std::size_t i = 0; i < k; ++i) {
    out[i] = nodes[i];
    // Graphs hold plain edges only, so the data given back is the default for each edge.
    if (edges != nullptr) edges[i] = cudaGraphEdgeData{};
  }
  *count = k;
  return cudaSuccess;
}

}  // namespace

cudaError_t cudaGraphNodeGetDependencies(cudaGraphNode_t node, cudaGraphNode_t* pDependencies,
                                         cudaGraphEdgeData* edgeData,
                                         std::size_t* pNumDependencies) {
  if (node == nullptr) return record(cudaErrorInvalidValue);
  return give_nodes(node->deps, pDependencies, edgeData, pNumDependencies);
}

cudaError_t cudaGraphNodeGetDependentNodes(cudaGraphNode_t node, cudaGraphNode_t* pDependentNodes,
                                           cudaGraphEdgeData* edgeData,
                                           std::size_t* pNumDependentNodes) {
  if (node == nullptr) return record(cudaErrorInvalidValue);
  // Nodes store only what they wait for, so the opposite direction is found by searching the whole
  // graph. The result comes in index order.
  std::vector<cudaGraphNode_t> after;
  for (const auto& n : node->graph->nodes)
    if (std::find(n->deps.begin(), n->deps.end(), node) != n->deps.end()) after.push_back(n.get());
  return give_nodes(after, pDependentNodes, edgeData, pNumDependentNodes);
}

// Every edge must exist; none is removed otherwise.
cudaError_t cudaGraphRemoveDependencies(cudaGraph_t graph, const cudaGraphNode_t* from,
                                        const cudaGraphNode_t* to,
                                        const cudaGraphEdgeData* edgeData,
                                        std::size_t numDependencies) {
  if (!graph_exists(graph) || (numDependencies != 0 && (from == nullptr || to == nullptr)))
    return record(cudaErrorInvalidValue);
  // The list is checked in full before the first erase. A null from[i] needs no test of its own,
  // as it is not found among the dependencies.
  for (std::size_t i = 0; i < numDependencies; ++i) {
    if (edgeData != nullptr &&
        (edgeData[i].from_port != 0 || edgeData[i].to_port != 0 || edgeData[i].type != 0))
      return record(cudaErrorInvalidValue);
    if (to[i] == nullptr || to[i]->graph != graph ||
        std::find(to[i]->deps.begin(), to[i]->deps.end(), from[i]) == to[i]->deps.end())
      return record(cudaErrorInvalidValue);
  }
  for (std::size_t i = 0; i < numDependencies; ++i) {
    auto& d = to[i]->deps;
    d.erase(std::find(d.begin(), d.end(), from[i]));
  }
  return cudaSuccess;
}

// Its edges go with it; a node of a conditional body may go too.
cudaError_t cudaGraphDestroyNode(cudaGraphNode_t node) {
  if (node == nullptr || !graph_exists(node->graph)) return record(cudaErrorInvalidValue);
  cudaGraph_t g = node->graph;
  // Dependencies are plain pointers, so those to the node must go before it is freed, or they
  // would dangle.
  for (auto& n : g->nodes) {
    auto& d = n->deps;
    d.erase(std::remove(d.begin(), d.end(), node), d.end());
  }
  const std::size_t at = index_of(g, node);
  // Moved out so that the node outlives the erase and delete_owned can still read its child and
  // bodies; it is freed on return. Later nodes move down one index. Executable graphs are not
  // disturbed, since their indices refer to their own copies.
  std::unique_ptr<CUgraphNode_st> gone = std::move(g->nodes[at]);
  g->nodes.erase(g->nodes.begin() + static_cast<std::ptrdiff_t>(at));
  delete_owned(*gone);
  return cudaSuccess;
}

// The node's own graph, not a copy: nodes added to it run with the node from then on.
cudaError_t cudaGraphChildGraphNodeGetGraph(cudaGraphNode_t node, cudaGraph_t* pGraph) {
  if (!is_node(node, cudaGraphNodeTypeGraph) || pGraph == nullptr)
    return record(cudaErrorInvalidValue);
  // Registered on the first query only, after which the other graph calls accept it. The embedded
  // mark makes cudaGraphDestroy refuse it and tells delete_owned to take it out of the registry.
  if (!node->child->embedded) {
    node->child->embedded = true;
    graph_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.graphs.insert(node->child);
  }
  *pGraph = node->child;
  return cudaSuccess;
}

cudaError_t cudaGraphEventRecordNodeGetEvent(cudaGraphNode_t node, cudaEvent_t* event_out) {
  return read_node(node, cudaGraphNodeTypeEventRecord, event_out, &CUgraphNode_st::event);
}

cudaError_t cudaGraphEventWaitNodeGetEvent(cudaGraphNode_t node, cudaEvent_t* event_out) {
  return read_node(node, cudaGraphNodeTypeWaitEvent, event_out, &CUgraphNode_st::event);
}

cudaError_t cudaGraphHostNodeGetParams(cudaGraphNode_t node, cudaHostNodeParams* pNodeParams) {
  return read_node(node, cudaGraphNodeTypeHost, pNodeParams, &CUgraphNode_st::host);
}

cudaError_t cudaGraphMemsetNodeGetParams(cudaGraphNode_t node, cudaMemsetParams* pNodeParams) {
  return read_node(node, cudaGraphNodeTypeMemset, pNodeParams, &CUgraphNode_st::fill);
}

// A 1-D copy comes back as one row of count bytes.
cudaError_t cudaGraphMemcpyNodeGetParams(cudaGraphNode_t node, cudaMemcpy3DParms* pNodeParams) {
  return read_node(node, cudaGraphNodeTypeMemcpy, pNodeParams, &CUgraphNode_st::copy);
}

cudaError_t cudaGraphMemAllocNodeGetParams(cudaGraphNode_t node,
                                           cudaMemAllocNodeParams* params_out) {
  if (!is_node(node, cudaGraphNodeTypeMemAlloc) || params_out == nullptr)
    return record(cudaErrorInvalidValue);
  *params_out = cudaMemAllocNodeParams{};
  params_out->poolProps.allocType = cudaMemAllocationTypePinned;
  params_out->poolProps.location.type = cudaMemLocationTypeDevice;
  // The node does not store the device, so it is looked up from the block at the node's address;
  // when no block is found, 0 is given.
  block_info b;
  params_out->poolProps.location.id = find_block(node->dptr, &b) ? b.device : 0;
  params_out->bytesize = node->bytes;
  params_out->dptr = node->dptr;
  return cudaSuccess;
}

cudaError_t cudaGraphMemFreeNodeGetParams(cudaGraphNode_t node, void* dptr_out) {
  // The parameter is an untyped pointer, but it must point at a void*, which receives the address.
  return read_node(node, cudaGraphNodeTypeMemFree, static_cast<void**>(dptr_out),
                   &CUgraphNode_st::dptr);
}

cudaError_t cudaGraphNodeFindInClone(cudaGraphNode_t* pNode, cudaGraphNode_t originalNode,
                                     cudaGraph_t clonedGraph) {
  if (pNode == nullptr || originalNode == nullptr || !graph_exists(clonedGraph))
    return record(cudaErrorInvalidValue);
  // origin names the node that was copied directly. In a clone of a clone, a node of the first
  // graph is therefore not found, while one of the clone in between is. Nodes inside child graphs
  // are not searched.
  for (const auto& n : clonedGraph->nodes)
    if (n->origin == originalNode) {
      *pNode = n.get();
      return cudaSuccess;
    }
  return record(cudaErrorInvalidValue);
}

cudaError_t cudaGraphExecGetFlags(cudaGraphExec_t graphExec, unsigned long long* flags) {
  if (!exec_exists(graphExec) || flags == nullptr) return record(cudaErrorInvalidValue);
  *flags = graphExec->flags;
  return cudaSuccess;
}

// The graph's memory is the machine's already: there is nothing to send ahead.
cudaError_t cudaGraphUpload(cudaGraphExec_t graphExec, cudaStream_t stream) {
  if (!exec_exists(graphExec)) return record(cudaErrorInvalidValue);
  if (!stream_exists(stream)) return record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

namespace {

// A new plan whose node at the source node's place is changed by change (which may refuse),
// so that launches already queued run as they were given.
template <class Change>
cudaError_t change_exec_node(cudaGraphExec_t exec, cudaGraphNode_t node, cudaGraphNodeType type,
                             Change change) {
  if (!exec_exists(exec)) return cudaErrorInvalidValue;
  std::lock_guard<std::mutex> guard(exec_lock);
  // node serves only as a key here and is not dereferenced. If it was third in the source graph,
  // its index is 2 and nodes[2] of the plan's graph is the one to change.
  auto it = exec->source.find(node);
  if (it == exec->source.end() || exec->current->graph->nodes[it->second]->type != type)
    return cudaErrorInvalidValue;
  // Copied from the current plan and not from the source graph, so changes made by earlier calls
  // are kept. Indices stay the same in the copy, so source need not be built again.
  std::shared_ptr<const plan> p;
  if (const cudaError_t e = make_plan(exec->current->graph, &p); e != cudaSuccess) return e;
  // change runs with exec_lock held, so it must not call anything that takes that lock. If it
  // refuses, the new plan is dropped and current stays as it was.
  if (const cudaError_t e = change(*p->graph->nodes[it->second]); e != cudaSuccess) return e;
  exec->current = std::move(p);
  return cudaSuccess;
}

// What a node made afresh gives the node whose parameters it carries.
void take_params(CUgraphNode_st& target, const CUgraphNode_st& made) {
  // Type, dependencies and the enabled flag stay the target's own, so a disabled node remains
  // disabled with its new parameters. Kernel nodes do not come through here; give_kernel serves
  // them.
  target.run = made.run;
  target.copy = made.copy;
  target.fill = made.fill;
  target.host = made.host;
  target.label = made.label;
}

// The node made as its cudaGraphAdd*Node call makes it (add, given a graph of its own), then
// put in the executable graph's place of the source node.
template <class Add>
cudaError_t set_exec_node(cudaGraphExec_t exec, cudaGraphNode_t node, cudaGraphNodeType type,
                          Add add) {
  // The scratch graph lets the add call's own checks judge the parameters, so adding and changing
  // follow the same rules. Those checks come before the ones on exec and node, which
  // change_exec_node makes.
  cudaGraph_t scratch = graph_new();
  cudaGraphNode_t made = nullptr;
  cudaError_t e = add(scratch, &made);
  if (e == cudaSuccess)
    e = change_exec_node(exec, node, type, [made](CUgraphNode_st& target) {
      take_params(target, *made);
      return cudaSuccess;
    });
  // made points into scratch, so the graph has to last until take_params has copied from it.
  graph_delete(scratch);
  return e;
}

// A graph's own node takes new parameters made as add makes them, in a graph of its own.
template <class Add>
cudaError_t set_graph_node(cudaGraphNode_t node, cudaGraphNodeType type, Add add) {
  // The node is changed in place. Executable graphs made earlier keep the old parameters until
  // cudaGraphExecUpdate or one of their own set calls.
  if (!is_node(node, type)) return cudaErrorInvalidValue;
  cudaGraph_t scratch = graph_new();
  cudaGraphNode_t made = nullptr;
  const cudaError_t e = add(scratch, &made);
  if (e == cudaSuccess) take_params(*node, *made);
  graph_delete(scratch);
  return e;
}

// Each kind's node made afresh as its cudaGraphAdd*Node call makes it, for the calls that give
// a node or its instantiation new parameters.
auto fresh_node(const cudaMemsetParams* p) {
  // Only the pointer is captured, so the function must be used while p is valid, as it is within
  // one public call. A null p is refused by the add call.
  return [p](cudaGraph_t g, cudaGraphNode_t* made) {
    return cudaGraphAddMemsetNode(made, g, nullptr, 0, p);
  };
}
auto fresh_node(const cudaMemcpy3DParms* p) {
  return [p](cudaGraph_t g, cudaGraphNode_t* made) {
    return cudaGraphAddMemcpyNode(made, g, nullptr, 0, p);
  };
}
auto fresh_node(const cudaHostNodeParams* p) {
  return [p](cudaGraph_t g, cudaGraphNode_t* made) {
    return cudaGraphAddHostNode(made, g, nullptr, 0, p);
  };
}
auto fresh_copy_1d(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  // Captured by value, because the arguments are locals of this function and are gone once it
  // returns.
  return [=](cudaGraph_t g, cudaGraphNode_t* made) {
    return cudaGraphAddMemcpyNode1D(made, g, nullptr, 0, dst, src, count, kind);
  };
}

// Joins one lambda for each parameter type into a single callable, and the type of the pointer
// picks the lambda. The using line is needed because call operators inherited from several bases
// would otherwise be ambiguous.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// The kinds whose parameters may change after the node is made: kernel, memcpy, memset, host.
// set takes them as the kind's own call does.
template <class Set>
cudaError_t set_generic(cudaGraphNode_t node, cudaGraphNodeParams* nodeParams, Set set) {
  // New parameters cannot turn a node into another kind, so the two types must match.
  if (node == nullptr || nodeParams == nullptr || nodeParams->type != node->type)
    return record(cudaErrorInvalidValue);
  cudaGraphNodeParams& p = *nodeParams;
  switch (p.type) {
    case cudaGraphNodeTypeKernel: {
      // k lives only for this call, so set must not keep its address. bind_kernel copies the
      // arguments, which meets that rule.
      const cudaKernelNodeParams k = kernel_params(p.kernel);
      return set(&k);
    }
    case cudaGraphNodeTypeMemcpy:
      if (p.memcpy.flags != 0) return record(cudaErrorInvalidValue);
      return set(&p.memcpy.copyParams);
    case cudaGraphNodeTypeMemset:
      return set(&p.memset);
    case cudaGraphNodeTypeHost: {
      const cudaHostNodeParams h = host_params(p.host);
      return set(&h);
    }
    default:
      return record(cudaErrorNotSupported);
  }
}

}  // namespace

// node is the source graph's; the instantiated copy's node at its place takes the parameters,
// for launches from now on.
cudaError_t cudaGraphExecKernelNodeSetParams(cudaGraphExec_t hGraphExec, cudaGraphNode_t node,
                                             const cudaKernelNodeParams* pNodeParams) {
  if (pNodeParams == nullptr) return record(cudaErrorInvalidValue);
  return record(change_exec_node(
      hGraphExec, node, cudaGraphNodeTypeKernel, [pNodeParams](CUgraphNode_st& target) {
        // An instantiated node keeps its kernel: the grid, the block, the shared memory and the
        // arguments may change, but not the function.
        if (target.func != pNodeParams->func) return cudaErrorInvalidValue;
        work_fn run;
        bound_args args;
        if (const cudaError_t e = bind_kernel(*pNodeParams, &run, &args); e != cudaSuccess)
          return e;
        give_kernel(target, *pNodeParams, run, args);
        return cudaSuccess;
      }));
}

cudaError_t cudaGraphExecHostNodeSetParams(cudaGraphExec_t hGraphExec, cudaGraphNode_t node,
                                           const cudaHostNodeParams* pNodeParams) {
  return record(set_exec_node(hGraphExec, node, cudaGraphNodeTypeHost, fresh_node(pNodeParams)));
}

cudaError_t cudaGraphExecMemsetNodeSetParams(cudaGraphExec_t hGraphExec, cudaGraphNode_t node,
                                             const cudaMemsetParams* pNodeParams) {
  return record(set_exec_node(hGraphExec, node, cudaGraphNodeTypeMemset, fresh_node(pNodeParams)));
}

cudaError_t cudaGraphExecMemcpyNodeSetParams(cudaGraphExec_t hGraphExec, cudaGraphNode_t node,
                                             const cudaMemcpy3DParms* pNodeParams) {
  return record(set_exec_node(hGraphExec, node, cudaGraphNodeTypeMemcpy, fresh_node(pNodeParams)));
}

// Copies of either form are of the memcpy kind, so a node added with 3-D parameters may take a 1-D
// copy here, and the reverse.
cudaError_t cudaGraphExecMemcpyNodeSetParams1D(cudaGraphExec_t hGraphExec, cudaGraphNode_t node,
                                               void* dst, const void* src, std::size_t count,
                                               cudaMemcpyKind kind) {
  return record(set_exec_node(hGraphExec, node, cudaGraphNodeTypeMemcpy,
                              fresh_copy_1d(dst, src, count, kind)));
}

// Kernel, copy and fill nodes only, as with the runtime; a disabled node runs as an empty one.
cudaError_t cudaGraphNodeSetEnabled(cudaGraphExec_t hGraphExec, cudaGraphNode_t hNode,
                                    unsigned int isEnabled) {
  if (hNode == nullptr ||
      (hNode->type != cudaGraphNodeTypeKernel && hNode->type != cudaGraphNodeTypeMemcpy &&
       hNode->type != cudaGraphNodeTypeMemset))
    return record(cudaErrorInvalidValue);
  // Goes through a new plan like the parameter changes, so a launch already queued still runs with
  // the old setting. The lambda may capture by reference because it is used before this call
  // returns.
  return record(change_exec_node(hGraphExec, hNode, hNode->type, [&](CUgraphNode_st& target) {
    target.enabled = isEnabled != 0;
    return cudaSuccess;
  }));
}

cudaError_t cudaGraphNodeGetEnabled(cudaGraphExec_t hGraphExec, cudaGraphNode_t hNode,
                                    unsigned int* isEnabled) {
  if (!exec_exists(hGraphExec) || isEnabled == nullptr) return record(cudaErrorInvalidValue);
  // Nodes of every kind are answered here, also those that cudaGraphNodeSetEnabled refuses; the
  // flag starts out as enabled.
  std::lock_guard<std::mutex> guard(exec_lock);
  auto it = hGraphExec->source.find(hNode);
  if (it == hGraphExec->source.end()) return record(cudaErrorInvalidValue);
  *isEnabled = hGraphExec->current->graph->nodes[it->second]->enabled ? 1 : 0;
  return cudaSuccess;
}

cudaError_t cudaGraphHostNodeSetParams(cudaGraphNode_t node,
                                       const cudaHostNodeParams* pNodeParams) {
  return record(set_graph_node(node, cudaGraphNodeTypeHost, fresh_node(pNodeParams)));
}

cudaError_t cudaGraphMemsetNodeSetParams(cudaGraphNode_t node,
                                         const cudaMemsetParams* pNodeParams) {
  return record(set_graph_node(node, cudaGraphNodeTypeMemset, fresh_node(pNodeParams)));
}

cudaError_t cudaGraphMemcpyNodeSetParams(cudaGraphNode_t node,
                                         const cudaMemcpy3DParms* pNodeParams) {
  return record(set_graph_node(node, cudaGraphNodeTypeMemcpy, fresh_node(pNodeParams)));
}

cudaError_t cudaGraphMemcpyNodeSetParams1D(cudaGraphNode_t node, void* dst, const void* src,
                                           std::size_t count, cudaMemcpyKind kind) {
  return record(
      set_graph_node(node, cudaGraphNodeTypeMemcpy, fresh_copy_1d(dst, src, count, kind)));
}

cudaError_t cudaGraphNodeSetParams(cudaGraphNode_t node, cudaGraphNodeParams* nodeParams) {
  // The lambdas forward to the typed calls, which record their own errors, so the result is
  // returned as it is.
  return set_generic(
      node, nodeParams,
      overloaded{
          [node](const cudaKernelNodeParams* k) { return cudaGraphKernelNodeSetParams(node, k); },
          [node](const cudaMemcpy3DParms* c) { return cudaGraphMemcpyNodeSetParams(node, c); },
          [node](const cudaMemsetParams* m) { return cudaGraphMemsetNodeSetParams(node, m); },
          [node](const cudaHostNodeParams* h) { return cudaGraphHostNodeSetParams(node, h); }});
}

cudaError_t cudaGraphExecNodeSetParams(cudaGraphExec_t graphExec, cudaGraphNode_t node,
                                       cudaGraphNodeParams* nodeParams) {
  // node is the key to the executable graph's copy and is not changed itself. set_generic does
  // read its type, so the source node must still exist.
  return set_generic(node, nodeParams,
                     overloaded{[=](const cudaKernelNodeParams* k) {
                                  return cudaGraphExecKernelNodeSetParams(graphExec, node, k);
                                },
                                [=](const cudaMemcpy3DParms* c) {
                                  return cudaGraphExecMemcpyNodeSetParams(graphExec, node, c);
                                },
                                [=](const cudaMemsetParams* m) {
                                  return cudaGraphExecMemsetNodeSetParams(graphExec, node, m);
                                },
                                [=](const cudaHostNodeParams* h) {
                                  return cudaGraphExecHostNodeSetParams(graphExec, node, h);
                                }});
}

// A cycle is reported as an invalid structure; the upload stream, when asked for, must exist.
cudaError_t cudaGraphInstantiateWithParams(cudaGraphExec_t* pGraphExec, cudaGraph_t graph,
                                           cudaGraphInstantiateParams* instantiateParams) {
  if (instantiateParams == nullptr) return record(cudaErrorInvalidValue);
  cudaGraphInstantiateParams& p = *instantiateParams;
  // Both results are set before the checks, so an early return leaves the general error behind.
  // errNode_out stays null on every path.
  p.errNode_out = nullptr;
  p.result_out = cudaGraphInstantiateError;
  if ((p.flags & cudaGraphInstantiateFlagUpload) != 0 && !stream_exists(p.uploadStream))
    return record(cudaErrorInvalidResourceHandle);
  const cudaError_t e = cudaGraphInstantiateWithFlags(pGraphExec, graph, p.flags);
  if (e == cudaSuccess) {
    p.result_out = cudaGraphInstantiateSuccess;
  } else if (graph_exists(graph) && pGraphExec != nullptr) {
    // The failed call does not say why it failed, so the graph is ordered once more to tell a
    // cycle from other failures. This is done only for a live graph, since dependency_order reads
    // through it.
    std::vector<CUgraphNode_st*> order;
    if (!dependency_order(graph, order)) p.result_out = cudaGraphInstantiateInvalidStructure;
  }
  return e;
}
