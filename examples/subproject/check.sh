#!/usr/bin/env bash
# Builds examples/subproject on the host backend with ravuzav taken in through add_subdirectory
# and through FetchContent, runs it, and checks that ravuzav stayed out of the host project's way;
# where nvcc is installed, builds it on the cuda backend too.
# Usage: examples/subproject/check.sh [build dir, default build/subproject]
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
build_root="${1:-$source_dir/build/subproject}"

fail() {
  echo "subproject check: $*" >&2
  exit 1
}

# The compile line of app.cu, from the compilation database.
app_command() {
  python3 -c 'import json, sys
print(next(e["command"] for e in json.load(open(sys.argv[1])) if e["file"].endswith("app.cu")))' \
    "$1/compile_commands.json"
}

# The host variants compile the same library sources with the same flags, so the second takes
# them from ccache (a cache of this run only, started empty) where it is installed.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  mkdir -p "$build_root"
  export CCACHE_DIR="$(cd "$build_root" && pwd)/ccache"
  rm -rf "$CCACHE_DIR"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# Configures and builds one variant: the backend and the way ravuzav is taken in.
build_variant() {
  local backend=$1 via=$2 dir=$3
  shift 3
  rm -rf "$dir"
  # The library's own targets are built with warnings as errors, as in its presets.
  cmake -S "$source_dir/examples/subproject" -B "$dir" -G Ninja -DRAVUZAV_SOURCE_DIR="$source_dir" \
    -DRAVUZAV_BACKEND="$backend" -DRAVUZAV_VIA="$via" -DRAVUZAV_WARNINGS_AS_ERRORS=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >/dev/null
  cmake --build "$dir"

  unwanted=$(ninja -C "$dir" -t targets all |
    grep -E '^(ravuzav_(test|bench|fuzz|docs|selftest|ndarray_writer)|zariruva2)' || true)
  [ -z "$unwanted" ] || fail "$backend $via: ravuzav added targets of its own: $unwanted"

  command=$(app_command "$dir")
  if grep -qE -- '-Wall|-Wextra|-Werror' <<<"$command"; then
    fail "$backend $via: app.cu is compiled with ravuzav's warning flags: $command"
  fi
  [[ "$command" == *-ffp-contract=off* ]] || fail "$backend $via: app.cu lacks -ffp-contract=off"
  # The definition goes with the flag: it gives app.cu the strict names of the value routines.
  [[ "$command" == *-DRAVUZAV_STRICT_FP_ORDER* ]] ||
    fail "$backend $via: app.cu lacks the RAVUZAV_STRICT_FP_ORDER definition"

  cmake --install "$dir" --prefix "$dir/prefix" >/dev/null
  [ -x "$dir/prefix/bin/app" ] || fail "$backend $via: the host project's own install is missing"
  [ ! -e "$dir/prefix/include" ] || fail "$backend $via: ravuzav installed its headers unasked"
}

for via in add_subdirectory FetchContent; do
  build_variant host "$via" "$build_root/$via" "${launcher[@]}"
  "$build_root/$via/app"
done

# Asked for: the headers are installed, and without strict order app.cu may contract.
dir="$build_root/FetchContent"
cmake "$dir" -DRAVUZAV_INSTALL=ON -DRAVUZAV_STRICT_FP_ORDER=OFF >/dev/null
cmake --build "$dir"
"$dir/app"
[[ "$(app_command "$dir")" != *-ffp-contract=off* ]] || fail "RAVUZAV_STRICT_FP_ORDER=OFF still adds -ffp-contract=off"
[[ "$(app_command "$dir")" != *-DRAVUZAV_STRICT_FP_ORDER* ]] ||
  fail "RAVUZAV_STRICT_FP_ORDER=OFF still claims the strict names for app.cu"
cmake --install "$dir" --prefix "$dir/prefix-asked" >/dev/null
[ -f "$dir/prefix-asked/include/ravuzav/ravuzav.hpp" ] ||
  fail "RAVUZAV_INSTALL=ON did not install the headers"

# The architectures of one compile line of the compilation database (app.cu, or a library
# source), one a line.
archs_of() {
  python3 -c 'import json, re, sys
line = next(e["command"] for e in json.load(open(sys.argv[1])) if e["file"].endswith(sys.argv[2]))
print("\n".join(str(a) for a in sorted({int(a) for a in re.findall(r"sm_(\d+)", line)})))' \
    "$1/compile_commands.json" "$2"
}

# DIR's app and library both carry exactly the architectures WANT (space-separated).
expect_archs() {
  local dir=$1 want=$2 what=$3 file got
  for file in app.cu src/cuvect3.cu; do
    got=$(archs_of "$dir" "$file" | paste -sd " ")
    [ "$got" = "$want" ] || fail "cuda, $what: $file is built for '$got', not '$want'"
  done
}

# Configures the cuda variant without building; the configure output goes to DIR.log.
configure_cuda() {
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S "$source_dir/examples/subproject" -B "$dir" -G Ninja -DRAVUZAV_SOURCE_DIR="$source_dir" \
    -DRAVUZAV_BACKEND=cuda -DCMAKE_CUDA_COMPILER="$nvcc" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" \
    >"$dir.log" 2>&1
}

# nvcc builds it too (without a GPU the program is not run). The project enables CUDA before it
# adds ravuzav, so CMake has already put its own default architecture in place.
nvcc=$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)
if [ -x "$nvcc" ]; then
  mkdir -p "$build_root"
  # Given: exactly that. One architecture, built: the build is what this variant checks.
  build_variant cuda add_subdirectory "$build_root/cuda" -DCMAKE_CUDA_COMPILER="$nvcc" \
    -DCMAKE_CUDA_ARCHITECTURES=75-real
  expect_archs "$build_root/cuda" "75" "CMAKE_CUDA_ARCHITECTURES=75-real"
  CUDAARCHS=86-real configure_cuda "$build_root/cuda-env" || { cat "$build_root/cuda-env.log"; fail "cuda, CUDAARCHS=86-real: configure failed"; }
  expect_archs "$build_root/cuda-env" "86" "CUDAARCHS=86-real"

  # None given: every generation the toolkit builds, not CMake's default.
  every=$("$nvcc" --list-gpu-code | sed -n 's/^sm_\([0-9]*\)$/\1/p' | awk '$1 >= 52' | sort -n | uniq | paste -sd " ")
  configure_cuda "$build_root/cuda-default" || { cat "$build_root/cuda-default.log"; fail "cuda, no architectures given: configure failed"; }
  expect_archs "$build_root/cuda-default" "$every" "no architectures given"

  # Native: the GPUs configure finds, or a configure that stops and says it found none.
  if configure_cuda "$build_root/cuda-native" -DRAVUZAV_CUDA_NATIVE=ON; then
    found=$("$(dirname "$nvcc")/__nvcc_device_query" | tr ',;' '\n\n' | sort -n | uniq | paste -sd " ")
    expect_archs "$build_root/cuda-native" "$found" "RAVUZAV_CUDA_NATIVE=ON"
    native="the GPUs found ($found)"
  else
    grep -q "configure found no CUDA device" "$build_root/cuda-native.log" ||
      { cat "$build_root/cuda-native.log"; fail "cuda, RAVUZAV_CUDA_NATIVE=ON failed without saying it found no device"; }
    native="stops: no GPU found"
  fi

  # Refused at configure, with a message: a choice native contradicts, and virtual code only.
  ! configure_cuda "$build_root/cuda-refused" -DCMAKE_CUDA_ARCHITECTURES=86-real -DRAVUZAV_CUDA_NATIVE=ON &&
    grep -q "RAVUZAV_CUDA_NATIVE=ON asks for the GPUs of this machine" "$build_root/cuda-refused.log" ||
    { cat "$build_root/cuda-refused.log"; fail "cuda: RAVUZAV_CUDA_NATIVE=ON beside given architectures is not refused"; }
  ! configure_cuda "$build_root/cuda-refused" -DCMAKE_CUDA_ARCHITECTURES="75-virtual;86-virtual" &&
    grep -q "are virtual only" "$build_root/cuda-refused.log" ||
    { cat "$build_root/cuda-refused.log"; fail "cuda: virtual architectures alone are not refused"; }

  echo "subproject check: passed (host: add_subdirectory and FetchContent; cuda: given 75-real" \
       "and CUDAARCHS kept, none given -> $every, native $native, native beside a choice and" \
       "virtual only refused)"
else
  echo "subproject check: passed (host: add_subdirectory and FetchContent; no nvcc for cuda)"
fi
