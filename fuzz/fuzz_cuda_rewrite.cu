// The launch rewrite on arbitrary text: never a crash, every line keeps its number, and text
// with nothing to rewrite comes out as it went in.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "rewrite.hpp"

namespace {

constexpr char refusal[] = " are not supported on the host backend\"\n#line ";

std::ptrdiff_t occurrences(const std::string& text, const char* what) {
  std::ptrdiff_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  ravuzav::rewrite::options o;
  o.file_name = "fuzz.cu";
  o.on_include = [](const ravuzav::rewrite::include_directive& d) {
    return d.quoted ? std::optional<std::string>("\"/mirror/" + d.name + "\"") : std::nullopt;
  };
  const std::string out = ravuzav::rewrite::rewrite_source(in, o);
  const std::string prelude = "#include <cuda_runtime.h>\n#line 1 \"fuzz.cu\"\n";
  FUZZ_CHECK(out.compare(0, prelude.size(), prelude) == 0);
  // A refused construct gets a line of its own that stops the build, then a #line giving the
  // next line back its number.
  const auto refusals = occurrences(out, refusal) - occurrences(in, refusal);
  FUZZ_CHECK(std::count(out.begin(), out.end(), '\n') ==
             std::count(in.begin(), in.end(), '\n') + 2 + 2 * refusals);
  const bool plain = refusals == 0 && in.find("<<<") == std::string::npos &&
                     in.find("extern") == std::string::npos &&
                     in.find("asm") == std::string::npos && in.find("clock") == std::string::npos &&
                     in.find("_Pragma") == std::string::npos && in.find('#') == std::string::npos;
  if (plain) FUZZ_CHECK(out == prelude + in);
  return 0;
}
