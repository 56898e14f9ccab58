#pragma once
// The launch rewrite: CUDA source text in, C++ that the CPU runtime compiles out. Only what C++
// cannot parse changes (launches, unsized extern __shared__ arrays), plus what would otherwise
// compile into a different meaning (inline PTX, the C library's clock in device code); line
// structure is kept, so one #line at the top maps every line back to the user's file.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ravuzav {
namespace rewrite {

struct include_directive {
  std::string name;  // as spelled between the quotes or angle brackets
  bool quoted;
  int line;
};

struct options {
  std::string file_name;        // named by #line, as the user's compiler would name it
  bool include_runtime = true;  // start with <cuda_runtime.h>, as nvcc does
  // Returns the replacement header-name text (with its quotes) for an include, or nothing to
  // leave it as written.
  std::function<std::optional<std::string>(const include_directive&)> on_include;
};

std::string rewrite_source(std::string_view source, const options& opts);

}  // namespace rewrite
}  // namespace ravuzav
