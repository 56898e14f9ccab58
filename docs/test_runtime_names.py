"""The page of the CPU runtime's CUDA names, generated from a small header tree: grouping by name
with the fallback groups, statuses from the comment markers, macro-made declarations, overloads,
names in namespaces left out, and the CUDA-named headers by their bare names. And the filter that
turns the runtime's plain comments into documentation.

Run: RAVUZAV_DOXYGEN=doxygen python3 -m unittest test_runtime_names (from docs/)
"""

import os
import re
import tempfile
import unittest

import comment_filter
import runtime_names

HEADERS = {
    "ravuzav/hostrt/calls.hpp": """#pragma once
// Calls of a made-up runtime.

enum cudaError_t { cudaSuccess = 0 };

cudaError_t cudaMemcpyAsync(void* dst, const void* src, unsigned long n);
// A CPU has no cache to steer. [no effect]
cudaError_t cudaDeviceSetCacheConfig(int config);
cudaError_t cudaGraphLaunch(void* graph, void* stream);  // [not supported]
cudaError_t cudaSomethingNew(int x);
cudaError_t cudaDeviceCanAccessPeer(int* can, int device, int peer);

cudaError_t cudaMalloc(void** p, unsigned long n);
// The typed form. [not supported]
template <class T>
cudaError_t cudaMalloc(T** p, unsigned long n);

namespace ravuzav {
namespace hostrt {
cudaError_t cudaHiddenInANamespace();
}  // namespace hostrt
}  // namespace ravuzav
""",
    "ravuzav/hostrt/maths.hpp": """#pragma once
// Device functions.

#define RAVUZAV_TWO(T)     \\
  inline T sinf(T x) {      \\
    return x;               \\
  }                         \\
  inline T __shfl_down_sync(unsigned m, T v, unsigned d) { return v; }
RAVUZAV_TWO(float)

inline double sin(double x) { return x; }
inline int __float2int_rn(float x) { return static_cast<int>(x); }
inline int __made_up_intrinsic(int x) { return x; }
extern thread_local __attribute__((tls_model("initial-exec"))) unsigned threadIdx;
struct float2 {
  float x, y;
};
inline unsigned __ballot_sync(unsigned m, int p) { return m; }
inline long long llabs(long long x) { return x; }
namespace cooperative_groups {
struct thread_block {
  void sync() const {}
};
thread_block this_thread_block();
namespace details {
int hidden_detail();
}
}  // namespace cooperative_groups
""",
    "cuda_names/mma.h": """#pragma once
// Tensor-core fragments need a GPU; including this stops the build. [not supported]
""",
}


def rows(page):
    """{name: (group, status, header)} from the page's tables."""
    found, group = {}, None
    for line in page.splitlines():
        if line.startswith("### "):
            group = line[4:]
        m = re.match(r"\| `([^`]+)` \| ([^|]+) \| `([^`]+)` \|$", line)
        if m:
            found[m.group(1)] = (group, m.group(2).strip(), m.group(3))
    return found


class GeneratedPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = os.path.join(cls.tmp.name, "include")
        for path, text in HEADERS.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        out = os.path.join(cls.tmp.name, "page.md")
        runtime_names.main(os.environ.get("RAVUZAV_DOXYGEN", "doxygen"), root, out,
                           os.path.join(cls.tmp.name, "work"))
        with open(out, encoding="utf-8") as f:
            cls.page = f.read()
        cls.rows = rows(cls.page)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_names_land_in_their_groups_with_their_status(self):
        calls, maths = "ravuzav/hostrt/calls.hpp", "ravuzav/hostrt/maths.hpp"
        cases = [
            ("cudaMemcpyAsync", "Memory Management", "supported", calls),
            ("cudaDeviceSetCacheConfig", "Device Management", "accepted, no effect", calls),
            ("cudaGraphLaunch", "Graph Management", "not supported", calls),
            ("cudaSomethingNew", "Other runtime calls", "supported", calls),
            ("cudaDeviceCanAccessPeer", "Peer Device Memory Access", "supported", calls),
            ("cudaMalloc", "Memory Management", "not supported", calls),
            ("sinf", "Single Precision Mathematical Functions", "supported", maths),
            ("__shfl_down_sync", "Warp shuffle functions", "supported", maths),
            ("__ballot_sync", "Warp vote functions", "supported", maths),
            ("cooperative_groups::this_thread_block", "Cooperative groups", "supported", maths),
            ("cooperative_groups::thread_block", "Cooperative groups", "supported", maths),
            ("llabs", "Integer Mathematical Functions", "supported", maths),
            ("sin", "Double Precision Mathematical Functions", "supported", maths),
            ("__float2int_rn", "Type Casting Intrinsics", "supported", maths),
            ("__made_up_intrinsic", "Other device functions", "supported", maths),
            ("threadIdx", "Built-in variables", "supported", maths),
            ("float2", "Vector types", "supported", maths),
            ("cudaError_t", "Runtime data types and constants", "supported", calls),
        ]
        for name, group, status, header in cases:
            with self.subTest(name=name):
                self.assertEqual(self.rows.get(name), (group, status, header))

    def test_leaves_out_namespaced_and_own_names(self):
        for name in ("cudaHiddenInANamespace", "RAVUZAV_TWO", "__attribute__", "hidden_detail",
                     "thread_block::sync"):
            self.assertNotIn(name, self.page)

    def test_groups_follow_the_reference_order_and_headers_are_listed(self):
        order = [self.page.index(f"### {g}") for g in
                 ("Device Management", "Memory Management", "Peer Device Memory Access",
                  "Graph Management", "Other runtime calls")]
        self.assertEqual(order, sorted(order))
        self.assertIn("### Occupancy\n\nNone declared.\n", self.page)
        self.assertIn("| `mma.h` | not supported | Tensor-core fragments need a GPU; including "
                      "this stops the build. |", self.page)
        self.assertIn("| `ravuzav/hostrt/calls.hpp` | supported | Calls of a made-up runtime. |",
                      self.page)
        self.assertIn("18 names: 15 supported, 1 accepted with no effect, 2 not supported.",
                      self.page)


class CommentFilter(unittest.TestCase):
    def test_documents_declarations_only_and_keeps_the_lines(self):
        cases = [
            ("above a declaration", "// Opens a <thing> & more.\nint f();\n",
             "/// Opens a \\<thing\\> \\& more.\nint f();\n"),
            ("code spans keep their text", "// Calls `a<b>` @once.\nint f();\n",
             "/// Calls `a<b>` \\@once.\nint f();\n"),
            ("at the end of a member", "struct s {\n  int n;  // count\n};\n",
             "struct s {\n  int n;  ///< count\n};\n"),
            ("inside a function body", "inline void f() {\n  // step\n  g();  // why\n}\n",
             "inline void f() {\n  // step\n  g();  // why\n}\n"),
            ("above #include and a namespace", "// a\n#include <x>\n// b\nnamespace n {\n}\n",
             "// a\n#include <x>\n// b\nnamespace n {\n}\n"),
            ("the file's own comment", "#pragma once\n// What it is.\n\nint f();\n",
             "#pragma once\n/// What it is. \\file\n\nint f();\n"),
            ("a closing brace's note", "namespace n {\nint f();\n}  // namespace n\n",
             "namespace n {\nint f();\n}  // namespace n\n"),
            ("above a macro", "// Handles.\n#define X 1\n", "/// Handles.\n#define X 1\n"),
            ("a backtick without its pair", "// A ` and <b>.\nint f();\n",
             "/// A \\` and \\<b\\>.\nint f();\n"),
        ]
        for name, given, want in cases:
            with self.subTest(name):
                got = "".join(comment_filter.filter_lines(given.splitlines(keepends=True)))
                self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
