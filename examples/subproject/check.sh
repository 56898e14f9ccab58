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
  build_variant host "$via" "$build_root/$via"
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

# nvcc builds it too (without a GPU the program is not run).
nvcc=$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)
if [ -x "$nvcc" ]; then
  # One architecture: the check is about the build, not the machine code.
  build_variant cuda add_subdirectory "$build_root/cuda" -DCMAKE_CUDA_COMPILER="$nvcc" \
    -DCMAKE_CUDA_ARCHITECTURES=75-real
  echo "subproject check: passed (host: add_subdirectory and FetchContent; cuda: add_subdirectory)"
else
  echo "subproject check: passed (host: add_subdirectory and FetchContent; no nvcc for cuda)"
fi
