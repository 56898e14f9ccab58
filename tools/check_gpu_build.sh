#!/usr/bin/env bash
# Checks of the cuda build that need no GPU, read from the machine code itself.
#
#   check_gpu_build.sh fatbinary LIBRARY.a
#       every object of the library that carries device code holds machine code for every
#       architecture the toolkit builds (5.2 and up): a missing generation fails.
#   check_gpu_build.sh resources PREFIX
#       a user's kernels per heavy routine (tools/device_fit/heavy_routines.cu), built against
#       the package installed in PREFIX for sm_75, sm_86, sm_90 and sm_120: at most 128
#       registers, no local memory, no spills, no stack frame beyond the toolkit's own trig
#       reduction; and kernels under -maxrregcount=64 and __launch_bounds__(768) that must
#       device-link against the installed library.
#
# Needs nvcc and cuobjdump (CUOBJDUMP, PATH, or beside nvcc; the nvidia-cuda-cuobjdump package
# on PyPI provides it where a toolkit lacks it).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
nvcc="${NVCC:-$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)}"
fit_archs=(75 86 90 120)
max_registers=128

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

check_resources() {
  local prefix="$1" cuobjdump lib work
  cuobjdump="$(find_cuobjdump)"
  lib="$(find "$prefix" -name libravuzav.a -print -quit)"
  [ -n "$lib" ] || fail "no libravuzav.a under $prefix"
  [ -f "$prefix/include/ravuzav/ravuzav.hpp" ] || fail "no ravuzav headers under $prefix/include"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' RETURN
  local flags=(-std=c++17 -DRAVUZAV_BACKEND_CUDA -I"$prefix/include" -rdc=true
               -Xcompiler=-ffp-contract=off)
  local bad=0
  for a in "${fit_archs[@]}"; do
    "$nvcc" "${flags[@]}" -arch=sm_"$a" -Xptxas -v "$here/device_fit/heavy_routines.cu" "$lib" \
      -o "$work/heavy_$a" 2>"$work/ptxas_$a.txt" || { cat "$work/ptxas_$a.txt" >&2; fail "sm_$a: build failed"; }
    if grep -E "[1-9][0-9]* bytes spill (stores|loads)" "$work/ptxas_$a.txt" >&2; then
      echo "check_gpu_build: sm_$a: a kernel spills registers" >&2
      bad=1
    fi
    # kernel name (the functor after apply_kf<fit::), registers, stack, local memory
    "$cuobjdump" --dump-resource-usage "$work/heavy_$a" | grep --no-group-separator -A1 "Function .*apply_kf" |
      paste - - | c++filt |
      sed -E 's/.*apply_kf<fit::([a-z_]+::)?([a-z0-9_]+).* REG:([0-9]+) STACK:([0-9]+) .*LOCAL:([0-9]+).*/\1\2 \3 \4 \5/' \
      >"$work/usage_$a.txt"
    [ "$(wc -l <"$work/usage_$a.txt")" -ge 16 ] || { cat "$work/usage_$a.txt" >&2; fail "sm_$a: kernels missing from the resource usage"; }
    if ! awk -v arch="$a" -v cap="$max_registers" '
      { name[NR] = $1; reg[NR] = $2; stack[NR] = $3; local_[NR] = $4
        if ($1 ~ /^toolkit::/ && $3 > allowance) allowance = $3 }
      END {
        bad = 0; line = "sm_" arch ":"
        for (i = 1; i <= NR; ++i) {
          if (name[i] ~ /^toolkit::/) continue
          limit = name[i] ~ /^with_trig::/ ? allowance : 0
          ok = reg[i] <= cap && local_[i] == 0 && stack[i] <= limit
          if (!ok) { bad = 1; printf "check_gpu_build: sm_%s: %s uses %d registers, %d bytes of stack (allowed %d), %d of local memory\n", arch, name[i], reg[i], stack[i], limit, local_[i] > "/dev/stderr" }
          n = name[i]; sub(/^with_trig::/, "", n)
          line = line " " n "=" reg[i] (stack[i] ? "/" stack[i] "B" : "")
        }
        print line
        exit bad
      }' "$work/usage_$a.txt"; then
      bad=1
    fi
    "$nvcc" "${flags[@]}" -arch=sm_"$a" -maxrregcount=64 "$here/device_fit/capped_link.cu" "$lib" \
      -o "$work/capped_$a" 2>"$work/link_$a.txt" || { cat "$work/link_$a.txt" >&2; echo "check_gpu_build: sm_$a: a kernel capped at 64 registers does not device-link" >&2; bad=1; }
  done
  [ "$bad" -eq 0 ] || fail "resource check failed"
  echo "check_gpu_build: registers per kernel (/stack bytes from the toolkit's trig reduction) within $max_registers; capped kernels linked"
  echo "check_gpu_build: resource check passed"
}

case "${1:-}" in
  fatbinary) [ $# -eq 2 ] || fail "usage: $0 fatbinary LIBRARY.a"; check_fatbinary "$2" ;;
  resources) [ $# -eq 2 ] || fail "usage: $0 resources PREFIX"; check_resources "$2" ;;
  *) fail "usage: $0 fatbinary LIBRARY.a | resources PREFIX" ;;
esac
