#!/usr/bin/env bash
# Checks of the cuda build that need no GPU, read from the machine code itself.
#
#   check_gpu_build.sh fatbinary LIBRARY.a
#       every object of the library that carries device code holds machine code for every
#       architecture the toolkit builds (5.2 and up): a missing generation fails.
#   check_gpu_build.sh resources PREFIX
#       a user's kernels per heavy routine (tools/device_fit/heavy_routines.cu), built against
#       the package installed in PREFIX for every architecture the toolkit builds: at most 128
#       registers, no local memory, no spills, no stack frame beyond the toolkit's own trig
#       reduction, and the README's table of their registers as measured; and kernels under
#       -maxrregcount=64 and __launch_bounds__(768) that must device-link against the library.
#   check_gpu_build.sh registers
#       rewrites the README's table of the heavy routines' registers from the source tree.
#   check_gpu_build.sh kernels PROGRAM...
#       every kernel of the programs, on every architecture they carry, fits the threads per
#       block of its largest launch (tools/device_fit/launch_sizes.txt, else its launch bounds)
#       in 64 K registers and 255 per thread.
#
# Needs nvcc, python3 and cuobjdump (CUOBJDUMP, PATH, beside nvcc, or in build/nvidia-tools where
# .ci/run installs the nvidia-cuda-cuobjdump package from PyPI when a toolkit lacks it).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
nvcc="${NVCC:-$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)}"
max_registers=128
readme="$(cd "$here/.." && pwd)/README.md"

fail() {
  echo "check_gpu_build: $*" >&2
  exit 1
}

find_cuobjdump() {
  if [ -n "${CUOBJDUMP:-}" ]; then
    echo "$CUOBJDUMP"
  elif command -v cuobjdump >/dev/null 2>&1; then
    command -v cuobjdump
  elif [ -x "$(dirname "$nvcc")/cuobjdump" ]; then
    echo "$(dirname "$nvcc")/cuobjdump"
  elif local installed && installed="$(find "$here/../build/nvidia-tools" -name cuobjdump -type f \
                                       2>/dev/null | head -n 1)" && [ -n "$installed" ]; then
    echo "$installed"  # where .ci/run installs it
  else
    fail "no cuobjdump: set CUOBJDUMP, or pip install nvidia-cuda-cuobjdump"
  fi
}

# The architectures the toolkit builds machine code for, from the library's 5.2 up.
toolkit_archs() {
  "$nvcc" --list-gpu-code | sed -n 's/^sm_\([0-9]*\)$/\1/p' | awk '$1 >= 52' | sort -n | uniq
}

check_fatbinary() {
  local lib="$1" cuobjdump
  [ -f "$lib" ] || fail "no library at $lib"
  cuobjdump="$(find_cuobjdump)"
  local want
  want="$(toolkit_archs | paste -sd " ")"
  [ -n "$want" ] || fail "$nvcc lists no architecture"
  # One line per object: its name, then the architectures of its ELF images.
  local listing
  listing="$("$cuobjdump" --list-elf "$lib" | awk '
    /^member / { if (obj != "") print obj, archs; obj = $2; sub(/:$/, "", obj); sub(/.*:/, "", obj); archs = "" }
    /ELF file/ { if (match($0, /sm_[0-9]+/)) archs = archs " " substr($0, RSTART + 3, RLENGTH - 3) }
    END { if (obj != "") print obj, archs }')"
  [ -n "$listing" ] || fail "$lib holds no device code"
  local bad=0 objects=0
  while read -r obj archs; do
    objects=$((objects + 1))
    for a in $want; do
      if ! grep -qw "$a" <<<"$archs"; then
        echo "check_gpu_build: $obj has no machine code for sm_$a (has:${archs:+ $archs})" >&2
        bad=1
      fi
    done
  done <<<"$listing"
  [ "$bad" -eq 0 ] || fail "$lib lacks a generation the toolkit builds"
  echo "check_gpu_build: $objects objects of $(basename "$lib") hold machine code for sm_${want// /, sm_}"
  echo "check_gpu_build: fatbinary check passed"
}

# Builds heavy_routines.cu for every architecture the toolkit builds, against LIBRARY.a when
# given, with ptxas's report in OUT.ptxas.
build_heavy() {
  local include="$1" out="$2" lib="${3:-}" gencode=() a
  for a in $(toolkit_archs); do gencode+=(-gencode "arch=compute_$a,code=sm_$a"); done
  "$nvcc" -std=c++17 -DRAVUZAV_BACKEND_CUDA -I"$include" -rdc=true -Xcompiler=-ffp-contract=off \
    "${gencode[@]}" --threads "$(nproc)" -Xptxas -v "$here/device_fit/heavy_routines.cu" ${lib:+"$lib"} \
    -o "$out" 2>"$out.ptxas" || { cat "$out.ptxas" >&2; fail "heavy_routines.cu does not build"; }
}

check_resources() {
  local prefix="$1" cuobjdump lib work
  cuobjdump="$(find_cuobjdump)"
  lib="$(find "$prefix" -name libravuzav.a -print -quit)"
  [ -n "$lib" ] || fail "no libravuzav.a under $prefix"
  [ -f "$prefix/include/ravuzav/ravuzav.hpp" ] || fail "no ravuzav headers under $prefix/include"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' RETURN
  local bad=0 gencode=() a
  build_heavy "$prefix/include" "$work/heavy" "$lib"
  if grep -E "[1-9][0-9]* bytes spill (stores|loads)" "$work/heavy.ptxas" >&2; then
    echo "check_gpu_build: a heavy routine's kernel spills registers" >&2
    bad=1
  fi
  python3 "$here/device_fit/fit.py" routines --cuobjdump "$cuobjdump" --binary "$work/heavy" \
    --cap "$max_registers" --readme "$readme" || bad=1
  for a in $(toolkit_archs); do gencode+=(-gencode "arch=compute_$a,code=sm_$a"); done
  "$nvcc" -std=c++17 -DRAVUZAV_BACKEND_CUDA -I"$prefix/include" -rdc=true \
    -Xcompiler=-ffp-contract=off "${gencode[@]}" --threads "$(nproc)" -maxrregcount=64 \
    "$here/device_fit/capped_link.cu" "$lib" -o "$work/capped" 2>"$work/link.txt" ||
    { cat "$work/link.txt" >&2; echo "check_gpu_build: a kernel capped at 64 registers does not device-link" >&2; bad=1; }
  [ "$bad" -eq 0 ] || fail "resource check failed"
  echo "check_gpu_build: registers per kernel (/stack bytes from the toolkit's trig reduction) within $max_registers; capped kernels linked"
  echo "check_gpu_build: resource check passed"
}

write_registers() {
  local cuobjdump work
  cuobjdump="$(find_cuobjdump)"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' RETURN
  build_heavy "$here/../include" "$work/heavy"
  python3 "$here/device_fit/fit.py" routines --cuobjdump "$cuobjdump" --binary "$work/heavy" \
    --cap "$max_registers" --readme "$readme" --write
}

check_kernels() {
  python3 "$here/device_fit/fit.py" kernels --cuobjdump "$(find_cuobjdump)" \
    --table "$here/device_fit/launch_sizes.txt" "$@"
}

case "${1:-}" in
  fatbinary) [ $# -eq 2 ] || fail "usage: $0 fatbinary LIBRARY.a"; check_fatbinary "$2" ;;
  resources) [ $# -eq 2 ] || fail "usage: $0 resources PREFIX"; check_resources "$2" ;;
  registers) [ $# -eq 1 ] || fail "usage: $0 registers"; write_registers ;;
  kernels) [ $# -ge 2 ] || fail "usage: $0 kernels PROGRAM..."; shift; check_kernels "$@" ;;
  *) fail "usage: $0 fatbinary LIBRARY.a | resources PREFIX | registers | kernels PROGRAM..." ;;
esac
