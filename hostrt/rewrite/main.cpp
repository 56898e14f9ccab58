// ravuzav-cuda-rewrite: rewrites a .cu file, and the program's own headers it includes, into
// C++ that the CPU runtime compiles. See usage() and the README.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "rewrite.hpp"

namespace fs = std::filesystem;

namespace {

void usage() {
  std::cerr
      << "usage: ravuzav-cuda-rewrite [options] IN OUT\n"
         "  Writes OUT: IN with its launches and extern __shared__ arrays rewritten for the\n"
         "  host backend, starting with #include <cuda_runtime.h> and mapped back to IN by\n"
         "  #line. Headers IN includes from under a --root are rewritten too, into the\n"
         "  --headers folder, and the include directives name the rewritten copies.\n"
         "  -I DIR              an include directory, in the compiler's order\n"
         "  --include-list FILE more include directories, one a line\n"
         "  --root DIR          the program's own headers are under DIR (default: IN's folder)\n"
         "  --exclude DIR       headers under DIR are never rewritten\n"
         "  --headers DIR       where rewritten headers go (default: OUT.headers)\n"
         "  --depfile FILE      write OUT's dependencies (make syntax)\n";
}

// Binary mode keeps line endings as they are. Nullopt means the file could not be opened; an empty
// file gives an empty string.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_file(const fs::path& p, const std::string& text, bool only_if_changed) {
  // Leaving an identical file alone keeps its modification time, so a build does not recompile
  // what includes it.
  if (only_if_changed) {
    if (std::optional<std::string> old = read_file(p); old && *old == text) return true;
  }
  std::error_code ec;
  // The error is not looked at here: a bare file name has an empty parent path, and a folder that
  // really is missing shows up when the stream below fails to write.
  fs::create_directories(p.parent_path(), ec);
  // Rewrites of several sources may share a header: each writes whole files by renaming.
  const fs::path tmp = p.string() + ".tmp" + std::to_string(static_cast<long>(::getpid()));
  {
    // The inner scope closes the stream, and so flushes it, before the rename puts the file under
    // its final name.
    std::ofstream out(tmp, std::ios::binary);
    if (!out.write(text.data(), static_cast<std::streamsize>(text.size()))) return false;
  }
  fs::rename(tmp, p, ec);
  return !ec;
}

// Compares whole path components, not characters, so /a/bc is not under /a/b. A path counts as
// under itself.
bool under(const fs::path& p, const fs::path& root) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return true;
}

// Resolves symlinks and dot parts in as much of the path as exists. Map keys and the prefix tests
// in under() rely on this, since two spellings of one file must compare equal.
fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p).lexically_normal() : r;
}

std::string quoted_path(const fs::path& p) {
  return "\"" + p.generic_string() + "\"";
}

std::string make_escaped(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == ' ' || c == '#') r += '\\';
    if (c == '$') r += '$';
    r += c;
  }
  return r;
}

// State of one run. rewrite() turns one file into its copy, and the include callback it installs
// fills mirrored and pending as it meets owned headers; main() then drains pending.
struct job {
  std::vector<fs::path> include_dirs, roots, excludes;
  fs::path headers;
  std::map<fs::path, fs::path> mirrored;  // original header -> rewritten copy
  std::vector<fs::path> pending;

  // A quoted name is tried first in the folder of the including file, then, like an angled one, in
  // include_dirs order. from must be the original file, not its copy, or neighbouring headers
  // would not be found.
  std::optional<fs::path> find(const ravuzav::rewrite::include_directive& d,
                               const fs::path& from) const {
    std::error_code ec;
    if (d.quoted) {
      const fs::path local = from.parent_path() / d.name;
      if (fs::is_regular_file(local, ec)) return normal(local);
    }
    for (const fs::path& dir : include_dirs) {
      const fs::path candidate = dir / d.name;
      if (fs::is_regular_file(candidate, ec)) return normal(candidate);
    }
    return std::nullopt;
  }

  // Excludes are tested first, so they win over a root that contains them.
  bool owned(const fs::path& p) const {
    for (const fs::path& x : excludes)
      if (under(p, x)) return false;
    for (const fs::path& r : roots)
      if (under(p, r)) return true;
    return false;
  }

  // Call this only for paths owned() accepts; otherwise no root matches and rel stays empty. The
  // root's index leads the relative path, so util.h under two roots becomes 0/util.h and 1/util.h
  // instead of colliding.
  fs::path mirror_of(const fs::path& original) {
    auto it = mirrored.find(original);
    if (it != mirrored.end()) return it->second;
    fs::path rel;
    for (std::size_t i = 0; i < roots.size() && rel.empty(); ++i)
      if (under(original, roots[i]))
        rel = fs::path(std::to_string(i)) / original.lexically_relative(roots[i]);
    const fs::path copy = headers / rel;
    // Recorded before the header is rewritten, so headers that include each other are queued once
    // and the loop in main() ends.
    mirrored.emplace(original, copy);
    pending.push_back(original);
    return copy;
  }

  ravuzav::rewrite::options options_for(const fs::path& file, bool runtime) {
    ravuzav::rewrite::options o;
    o.file_name = file.generic_string();
    o.include_runtime = runtime;
    // file is captured by value because the callback outlives this call; this is captured as a
    // pointer, so the job must outlive the options.
    o.on_include =
        [this, file](const ravuzav::rewrite::include_directive& d) -> std::optional<std::string> {
      const std::optional<fs::path> found = find(d, file);
      if (!found) return std::nullopt;
      if (owned(*found)) return quoted_path(mirror_of(*found));
      // Found next to the original: the copy lives elsewhere, so name the original itself.
      if (d.quoted && under(*found, normal(file.parent_path()))) return quoted_path(*found);
      return std::nullopt;
    };
    return o;
  }

  bool rewrite(const fs::path& in, const fs::path& out, bool runtime, bool only_if_changed) {
    const std::optional<std::string> src = read_file(in);
    if (!src) {
      std::cerr << "ravuzav-cuda-rewrite: cannot read " << in.string() << "\n";
      return false;
    }
    const std::string text = ravuzav::rewrite::rewrite_source(*src, options_for(in, runtime));
    if (!write_file(out, text, only_if_changed)) {
      std::cerr << "ravuzav-cuda-rewrite: cannot write " << out.string() << "\n";
      return false;
    }
    return true;
  }
};

}  // namespace

// Returns 2 for a bad command line and 1 when a file cannot be read or written.
int main(int argc, char** argv) {
  job j;
  std::vector<std::string> files;
  fs::path depfile;
  bool headers_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the option's argument and moves i past it, so the loop does not read it again as an
    // option or file.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (a == "-I") {
      j.include_dirs.push_back(normal(value()));
    } else if (a.rfind("-I", 0) == 0) {
      j.include_dirs.push_back(normal(a.substr(2)));
    } else if (a == "--include-list") {
      const fs::path list = value();
      const std::optional<std::string> text = read_file(list);
      if (!text) {
        std::cerr << "ravuzav-cuda-rewrite: cannot read " << list.string() << "\n";
        return 1;
      }
      std::istringstream lines(*text);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty()) j.include_dirs.push_back(normal(line));
    } else if (a == "--root") {
      j.roots.push_back(normal(value()));
    } else if (a == "--exclude") {
      j.excludes.push_back(normal(value()));
    } else if (a == "--headers") {
      j.headers = normal(value());
      headers_given = true;
    } else if (a == "--depfile") {
      depfile = value();
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "ravuzav-cuda-rewrite: unknown option " << a << "\n";
      usage();
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) {
    usage();
    return 2;
  }
  // IN is fully resolved because it is compared with the roots.
  const fs::path in = normal(files[0]), out = fs::absolute(files[1]);
  if (j.roots.empty()) j.roots.push_back(in.parent_path());
  if (!headers_given) j.headers = out.string() + ".headers";

  // Only the main source gets the runtime include, and it is written even when unchanged, so OUT
  // is renewed on each successful run.
  if (!j.rewrite(in, out, true, false)) return 1;
  while (!j.pending.empty()) {
    // Copied and popped before the call, because rewriting h may push more headers and reallocate
    // the vector.
    const fs::path h = j.pending.back();
    j.pending.pop_back();
    if (!j.rewrite(h, j.mirrored.at(h), false, true)) return 1;
  }

  if (!depfile.empty()) {
    std::string deps = make_escaped(out.generic_string()) + ":";
    deps += " " + make_escaped(in.generic_string());
    // Done after the loop, when mirrored is complete. The rule lists the originals, not the
    // copies, since an edit to an original is what calls for a new run.
    for (const auto& [original, copy] : j.mirrored)
      deps += " \\\n " + make_escaped(original.generic_string());
    deps += "\n";
    if (!write_file(depfile, deps, false)) {
      std::cerr << "ravuzav-cuda-rewrite: cannot write " << depfile.string() << "\n";
      return 1;
    }
  }
  return 0;
}
