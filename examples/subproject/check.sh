#!/usr/bin/env bash
# Builds examples/subproject on the host backend with ravuzav taken in through add_subdirectory
# and through FetchContent, runs it, and checks that ravuzav stayed out of the host project's way.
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

for via in add_subdirectory FetchContent; do
  dir="$build_root/$via"
  rm -rf "$dir"
  # The library's own targets are built with warnings as errors, as in its presets.
  cmake -S "$source_dir/examples/subproject" -B "$dir" -G Ninja -DRAVUZAV_SOURCE_DIR="$source_dir" \
    -DRAVUZAV_VIA="$via" -DRAVUZAV_WARNINGS_AS_ERRORS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  cmake --build "$dir"
  "$dir/app"

  unwanted=$(ninja -C "$dir" -t targets all |
    grep -E '^(ravuzav_(test|bench|fuzz|docs|selftest|ndarray_writer)|zariruva2)' || true)
  [ -z "$unwanted" ] || fail "$via: ravuzav added targets of its own: $unwanted"

  command=$(app_command "$dir")
  for flag in -Wall -Wextra -Werror; do
    [[ " $command " != *" $flag "* ]] || fail "$via: app.cu is compiled with $flag: $command"
  done
  [[ "$command" == *-ffp-contract=off* ]] || fail "$via: app.cu lacks -ffp-contract=off"

  cmake --install "$dir" --prefix "$dir/prefix" >/dev/null
  [ -x "$dir/prefix/bin/app" ] || fail "$via: the host project's own install is missing"
  [ ! -e "$dir/prefix/include" ] || fail "$via: ravuzav installed its headers unasked"
done

# Asked for: the headers are installed, and without strict order app.cu may contract.
dir="$build_root/FetchContent"
cmake "$dir" -DRAVUZAV_INSTALL=ON -DRAVUZAV_STRICT_FP_ORDER=OFF >/dev/null
cmake --build "$dir"
"$dir/app"
[[ "$(app_command "$dir")" != *-ffp-contract=off* ]] || fail "RAVUZAV_STRICT_FP_ORDER=OFF still adds -ffp-contract=off"
cmake --install "$dir" --prefix "$dir/prefix-asked" >/dev/null
[ -f "$dir/prefix-asked/include/ravuzav/ravuzav.hpp" ] ||
  fail "RAVUZAV_INSTALL=ON did not install the headers"
echo "subproject check: passed (add_subdirectory and FetchContent)"
