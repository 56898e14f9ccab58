// The launch rewrite on arbitrary text: never a crash, every line keeps its number, and text
// with nothing to rewrite comes out as it went in.

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "rewrite.hpp"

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
  FUZZ_CHECK(std::count(out.begin(), out.end(), '\n') ==
             std::count(in.begin(), in.end(), '\n') + 2);
  const bool plain = in.find("<<<") == std::string::npos &&
                     in.find("extern") == std::string::npos &&
                     in.find("asm") == std::string::npos && in.find("clock") == std::string::npos &&
                     in.find('#') == std::string::npos;
  if (plain) FUZZ_CHECK(out == prelude + in);
  return 0;
}
