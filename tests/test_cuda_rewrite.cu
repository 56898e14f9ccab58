// The launch rewrite on tricky inputs: what must change, what must stay as written, and that
// every line keeps its number.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rewrite.hpp"

namespace {

using ravuzav::rewrite::include_directive;
using ravuzav::rewrite::options;
using ravuzav::rewrite::rewrite_source;

const char* const prelude = "#include <cuda_runtime.h>\n#line 1 \"user.cu\"\n";

// In the expected texts, @k@ stands for what follows the arguments of a launch of kernel k in
// a function, up to the parenthesis that closes the rewritten launch; ^k^ for the same at
// namespace scope, where its lambdas capture nothing.
std::string expand(std::string s) {
  for (std::size_t at; (at = s.find_first_of("@^")) != std::string::npos;) {
    const std::size_t end = s.find(s[at], at + 1);
    const std::string k = s.substr(at + 1, end - at - 1);
    const std::string capture = s[at] == '@' ? "[=]" : "[]";
    std::string quoted;
    for (char c : k) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    s.replace(at, end - at + 1,
              " | ::ravuzav::hostrt::site_of(\"" + quoted + "\", " + capture +
                  "(auto&&... __ravuzav_a) { " + k +
                  "(static_cast<decltype(__ravuzav_a)&&>(__ravuzav_a)...); }, " + capture +
                  "(auto __ravuzav_p) -> decltype(__ravuzav_p(" + k + ")) { return __ravuzav_p(" +
                  k + "); })");
  }
  return s;
}

std::string rewritten(const std::string& in) {
  options o;
  o.file_name = "user.cu";
  return rewrite_source(in, o);
}

struct Case {
  const char* what;
  const char* in;
  const char* out;  // nullptr: unchanged
};

const Case cases[] = {
    {"a launch in a string", "f(\"a<<<1\"); g(\"k<<<1, 1>>>(x)\");\n", nullptr},
    {"quotes inside literals", "char q = '\"'; auto s = \"\\\"k<<<1, 1>>>(x)\"; char e = '\\'';\n",
     nullptr},
    {"a line comment continued by a backslash", "// a comment \\\nk<<<1, 1>>>(x);\n", nullptr},
    {"launches in comments", "// k<<<1, 1>>>(x);\n/* k<<<1,\n 1>>>(x); */\n", nullptr},
    {"a launch in a raw string", "auto s = R\"d(k<<<1, 1>>>(x) )\" k<<<1, 1>>>(y))d\";\n", nullptr},
    {"prefixed literals", "auto s = u8R\"(k<<<1,1>>>())\"; wchar_t c = L'<';\n", nullptr},
    {"shifts and comparisons", "y = x << 2 < y >>> 1;\nz = a < b >> c;\n", nullptr},
    {"operator<< specialised", "friend std::ostream& operator<<<T>(std::ostream&, box<T>);\n",
     nullptr},
    {"a launch that never closes", "k<<<1, 1;\n", nullptr},
    {"no arguments after the configuration", "k<<<1, 1>>>;\n", nullptr},
    {"digit separators are not character literals", "int n = 1'000; k<<<n, 1>>>(x);\n",
     "int n = 1'000; (__ravuzav_launch(n, 1)(x)^k^);\n"},
    {"#if 0 is never rewritten", "#if 0\nk<<<1, 1>>>(x);\n#endif\n", nullptr},
    {"nested conditionals inside #if 0",
     "#if 0\n#ifdef A\nk<<<1, 1>>>(x);\n#endif\nk<<<2, 2>>>(y);\n#endif\n", nullptr},
    {"the #else of #if 0 is", "#if 0\nk<<<1, 1>>>(x);\n#else\nk<<<2, 2>>>(y);\n#endif\n",
     "#if 0\nk<<<1, 1>>>(x);\n#else\n(__ravuzav_launch(2, 2)(y)^k^);\n#endif\n"},
    {"the four-part configuration", "k<<<g, b, s, st>>>(x, y);\n",
     "(__ravuzav_launch(g, b, s, st)(x, y)^k^);\n"},
    {"commas inside parentheses", "k<<<std::max(a, b), dim3(1, 2)>>>(p, f(q, r));\n",
     "(__ravuzav_launch(std::max(a, b), dim3(1, 2))(p, f(q, r))^k^);\n"},
    {"template kernels", "k<float, 4><<<1, 32>>>(p);\n",
     "(__ravuzav_launch(1, 32)(p)^k<float,4>^);\n"},
    {"nested template arguments closed by >> and >>>",
     "k<a<int>, b<c<d>>><<<1, 2>>>(x);\nj<e<f<g>>><<<1, 2>>>(x);\n",
     "(__ravuzav_launch(1, 2)(x)^k<a<int>,b<c<d>>>^);\n"
     "(__ravuzav_launch(1, 2)(x)^j<e<f<g>>>^);\n"},
    {">> closing templates in the configuration", "k<<<dim3(f<g<1>>(2)), 32>>>(p);\n",
     "(__ravuzav_launch(dim3(f<g<1>>(2)), 32)(p)^k^);\n"},
    {"a launch over several lines", "k<<<\n  grid,\n  block>>>(\n  x,\n  y);\n",
     "(__ravuzav_launch(\n  grid,\n  block)(\n  x,\n  y)^k^);\n"},
    {"a template kernel over two lines", "k<float,\n  4><<<1, 1>>>(x);\n",
     "(__ravuzav_launch(\n1, 1)(x)^k<float,4>^);\n"},
    {"inside a macro's arguments", "CHECK(k<<<1, 1>>>(x));\n",
     "CHECK((__ravuzav_launch(1, 1)(x)^k^));\n"},
    {"inside a macro body", "#define RUN(x) \\\n  k<<<1, 1>>>(x)\nRUN(3);\n",
     "#define RUN(x) \\\n  (__ravuzav_launch(1, 1)(x)@k@)\nRUN(3);\n"},
    {"qualified names", "ns::k<<<1, 1>>>(x); ::k<<<1, 1>>>(x);\n",
     "(__ravuzav_launch(1, 1)(x)^ns::k^); (__ravuzav_launch(1, 1)(x)^::k^);\n"},
    {"function pointers and tables",
     "(*fp)<<<1, 1>>>(x); table[i]<<<1, 1>>>(x); s.fp<<<1, 1>>>(x);\n",
     "(__ravuzav_launch(1, 1)(x)^(*fp)^); (__ravuzav_launch(1, 1)(x)^table[i]^); "
     "(__ravuzav_launch(1, 1)(x)^s.fp^);\n"},
    {"keywords are not part of the kernel", "return k<<<1, 1>>>(x);\nif (c) k<<<1, 1>>>(x);\n",
     "return (__ravuzav_launch(1, 1)(x)^k^);\nif (c) (__ravuzav_launch(1, 1)(x)^k^);\n"},
    {"a launch in a static initialiser", "static int launched = (k<<<1, 1>>>(x), 0);\n",
     "static int launched = ((__ravuzav_launch(1, 1)(x)^k^), 0);\n"},
    {"a launch in a function", "namespace n {\nvoid run(int* x) { k<<<1, 1>>>(x); }\n}\n",
     "namespace n {\nvoid run(int* x) { (__ravuzav_launch(1, 1)(x)@k@); }\n}\n"},
    {"a launch in a lambda", "auto f = [&] { k<<<1, 1>>>(x); };\n",
     "auto f = [&] { (__ravuzav_launch(1, 1)(x)@k@); };\n"},
    {"extern __shared__ in a kernel",
     "__global__ void k(int* p) {\n  extern __shared__ unsigned char raw[];\n  if (p) {\n"
     "    extern __shared__ float f[];\n  }\n}\n",
     "__global__ void k(int* p) {\n  [[maybe_unused]] ::ravuzav::hostrt::unbounded_array<unsigned "
     "char>& raw = ::ravuzav::hostrt::dynamic_shared<unsigned char>();\n  if (p) {\n"
     "    [[maybe_unused]] ::ravuzav::hostrt::unbounded_array<float>& f = "
     "::ravuzav::hostrt::dynamic_shared<float>();\n  }\n}\n"},
    {"extern __shared__ in namespaces and after a function",
     "namespace a {\ninline namespace b {\nvoid f() {}\nextern \"C\" {\nextern __shared__ int "
     "s[];\n}\n"
     "}\n}\n",
     "namespace a {\ninline namespace b {\nvoid f() {}\nextern \"C\" {\n[[maybe_unused]] static "
     "constexpr ::ravuzav::hostrt::dynamic_shared_array<int> s{};\n}\n}\n}\n"},
    {"extern __shared__", "extern __shared__ float s[];\n",
     "[[maybe_unused]] static constexpr ::ravuzav::hostrt::dynamic_shared_array<float> s{};\n"},
    {"extern __shared__ with alignment attributes",
     "extern __shared__ __align__(16) unsigned char raw[];\n"
     "__shared__ extern alignas(16) float4 v[] ;\n"
     "extern __shared__ double d[] __attribute__((aligned(16)));\n",
     "[[maybe_unused]] __align__(16) static constexpr "
     "::ravuzav::hostrt::dynamic_shared_array<unsigned char> raw{};\n"
     "[[maybe_unused]] alignas(16) static constexpr "
     "::ravuzav::hostrt::dynamic_shared_array<float4> v{};\n"
     "[[maybe_unused]] __attribute__((aligned(16))) static constexpr "
     "::ravuzav::hostrt::dynamic_shared_array<double> d{};\n"},
    {"an attribute before extern", "alignas(16) extern __shared__ float4 v[];\n",
     "alignas(16) [[maybe_unused]] static constexpr "
     "::ravuzav::hostrt::dynamic_shared_array<float4> v{};\n"},
    {"extern __shared__ of rows", "extern __shared__ volatile float m[][32];\n",
     "[[maybe_unused]] static constexpr ::ravuzav::hostrt::dynamic_shared_array<volatile "
     "float[32]> m{};\n"},
    {"extern __shared__ over two lines", "extern __shared__\n  int s[];\n",
     "[[maybe_unused]] static constexpr ::ravuzav::hostrt::dynamic_shared_array<int> s{}\n;\n"},
    {"other extern arrays", "extern float x[];\nextern __shared__ float s[64];\n", nullptr},
    {"inline PTX", "asm volatile(\"mov.u32 %0, %%laneid;\" : \"=r\"(l));\n",
     "_Pragma(\"GCC error \\\"inline PTX (asm) is not supported on the host backend\\\"\");\n"},
    {"inline PTX over lines",
     "__asm__ __volatile__(\"{\\n\\t.reg .pred p;\\n\\t\"\n  \"setp.ne.b32 p, %1, 0;\\n\\t}\"\n"
     "  : \"=r\"(r) : \"r\"(x));\n",
     "_Pragma(\"GCC error \\\"inline PTX (asm) is not supported on the host backend\\\"\")\n\n;\n"},
    {"inline PTX in a macro body", "#define LANE(x) asm(\"mov.u32 %0, %%laneid;\" : \"=r\"(x))\n",
     "#define LANE(x) "
     "_Pragma(\"GCC error \\\"inline PTX (asm) is not supported on the host backend\\\"\")\n"},
    {"host assembly and compiler barriers",
     "asm volatile(\"\" ::: \"memory\"); __asm__(\"pause\"); asm(\"movl %%eax, %0\" : "
     "\"=r\"(x));\n",
     nullptr},
    {"the device clock", "t = clock(); u = std::clock(); v = x.clock(); w = ::clock();\n",
     "t = __ravuzav_clock(); u = std::clock(); v = x.clock(); w = ::clock();\n"},
    {"clock declared, not called", "clock_t clock(void);\nusing std::clock;\n", nullptr},
    {"nvcc's diagnostic pragmas",
     "#pragma nv_diag_suppress static_var_with_dynamic_init\n#pragma diag_suppress 20054 \\\n"
     "  1234\nint x;\n#  pragma nv_diag_default 20054\n",
     "#\n# \\\n\nint x;\n#  \n"},
    {"unroll pragmas",
     "#pragma unroll 4\n#pragma unroll\n  #  pragma unroll (TILE / 2)\n#pragma unroll 99999\n",
     "#pragma GCC unroll 4\n#\n  #  \n#\n"},
    {"unroll pragma operators",
     "#define UNROLL _Pragma(\"unroll\")\n_Pragma( \"unroll 2\" ) for (;;) {}\n"
     "_Pragma(\"unroll(N)\") _Pragma(\"once\") _Pragma(\"unrolled\")\n",
     "#define UNROLL \n_Pragma(\"GCC unroll 2\") for (;;) {}\n"
     " _Pragma(\"once\") _Pragma(\"unrolled\")\n"},
    {"other pragmas", "#pragma once\n#pragma GCC unroll 4\n#pragma GCC diagnostic push\n", nullptr},
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

class Rewrite : public ::testing::TestWithParam<Case> {};

TEST_P(Rewrite, ChangesOnlyWhatCxxCannotParse) {
  const Case& c = GetParam();
  const std::string in = c.in;
  const std::string want = prelude + (c.out ? expand(c.out) : in);
  const std::string got = rewritten(in);
  EXPECT_EQ(got, want) << c.what << "\ninput:\n" << in;
  // Lines keep their numbers: the prelude's two lines, then as many as the input had.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), std::count(in.begin(), in.end(), '\n') + 2)
      << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, Rewrite, ::testing::ValuesIn(cases));

// What has no CPU counterpart but comes with <cuda_runtime.h> under nvcc: a fatal include before
// the line that names it (before the line where its macro call, statement or comment opens), then
// the line's own number again. None in skipped code, after a member access, or twice on a line.
TEST(Rewrite, TexturesSurfacesAndArraysStopTheBuildAtTheirLine) {
  const std::string refused = " are not supported on the host backend\"\n";
  const struct {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"a kernel",
       "__global__ void k(cudaTextureObject_t t, float* o) {\n  o[0] = tex2D<float>(t, 0, 0);\n}\n",
       "#include \"textures (cudaTextureObject_t)" + refused +
           "#line 1\n__global__ void k(cudaTextureObject_t t, float* o) {\n"
           "#include \"textures (tex2D)" +
           refused + "#line 2\n  o[0] = tex2D<float>(t, 0, 0);\n}\n"},
      {"inside a macro's arguments", "int x;\nCHECK(f(&a,\n    cudaCreateChannelDesc<float>()));\n",
       "int x;\n#include \"CUDA arrays (cudaCreateChannelDesc)" + refused +
           "#line 2\nCHECK(f(&a,\n    cudaCreateChannelDesc<float>()));\n"},
      {"after a comment", "/* a\n */ surf2Dwrite(v, s, 0, 0);\n",
       "#include \"surfaces (surf2Dwrite)" + refused +
           "#line 1\n/* a\n */ surf2Dwrite(v, s, 0, 0);\n"},
      {"in a macro body", "#define SAMPLE(t) \\\n  tex1Dfetch<float>(t, 0)\n",
       "#include \"textures (tex1Dfetch)" + refused +
           "#line 1\n#define SAMPLE(t) \\\n  tex1Dfetch<float>(t, 0)\n"},
      {"in a branch", "#ifdef __CUDA_ARCH__\nv = tex3D<float>(t, 0, 0, 0);\n#endif\n",
       "#ifdef __CUDA_ARCH__\n#include \"textures (tex3D)" + refused +
           "#line 2\nv = tex3D<float>(t, 0, 0, 0);\n#endif\n"},
      {"twice on a line", "cudaFreeArray(a); cudaFreeArray(b);\n",
       "#include \"CUDA arrays (cudaFreeArray)" + refused +
           "#line 1\ncudaFreeArray(a); cudaFreeArray(b);\n"},
      {"skipped or a member", "#if 0\ntex2D(t);\n#endif\nd.tex2D = p->cudaFreeArray();\n", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rewritten(c.in), prelude + (c.out.empty() ? c.in : c.out)) << c.what;
}

TEST(Rewrite, IncludesAreHandedToTheCaller) {
  std::vector<include_directive> seen;
  options o;
  o.file_name = "dir/a \"b\".cu";
  o.include_runtime = false;
  o.on_include = [&](const include_directive& d) -> std::optional<std::string> {
    seen.push_back(d);
    if (d.name == "own.cuh") return std::string("\"/mirror/own.cuh\"");
    return std::nullopt;
  };
  const std::string in =
      "#include <vector>\n#  include \"own.cuh\" // ours\n#if 0\n#include \"never.h\"\n#endif\n";
  const std::string got = rewrite_source(in, o);
  EXPECT_EQ(got,
            "#line 1 \"dir/a \\\"b\\\".cu\"\n#include <vector>\n#  include \"/mirror/own.cuh\" "
            "// ours\n#if 0\n#include \"never.h\"\n#endif\n");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "vector");
  EXPECT_FALSE(seen[0].quoted);
  EXPECT_EQ(seen[0].line, 1);
  EXPECT_EQ(seen[1].name, "own.cuh");
  EXPECT_TRUE(seen[1].quoted);
  EXPECT_EQ(seen[1].line, 2);
}

}  // namespace
