#!/usr/bin/env bash
# tools/install-deps against made-up package states. The script runs with a PATH of its own in
# which apt-get, sudo and python3 are recorders, so nothing is ever installed, and dpkg-query
# reads a fake database. Exits 77 (skipped) where there is no dpkg-query.
#
# usage: install_deps.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: install_deps.sh SOURCE_DIR}
script="$src/tools/install-deps"
for tool in dpkg-query grep id env; do
  command -v "$tool" >/dev/null 2>&1 || { echo "install_deps: no $tool here, skipped"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log="$work/log"

# bin/ has the few real tools the script uses and the recorders; bare/ lacks python3; nodpkg/
# lacks dpkg-query and apt-get, as a system that is not Debian. id answers FAKE_UID.
mkdir -p "$work/bin" "$work/bare" "$work/nodpkg"
for tool in bash dpkg-query grep env sed; do
  for dir in bin bare nodpkg; do
    [ "$tool" = dpkg-query ] && [ "$dir" = nodpkg ] && continue
    ln -s "$(command -v "$tool")" "$work/$dir/$tool"
  done
done
cat >"$work/bin/apt-get" <<EOF
#!$(command -v bash)
echo "apt-get \$*" >>"$log"
EOF
cat >"$work/bin/sudo" <<EOF
#!$(command -v bash)
echo "sudo" >>"$log"
exec "\$@"
EOF
# Answers the module import with FAKE_MODULES and the question whether pip may change it with
# FAKE_EXTERNAL; records pip.
cat >"$work/bin/python3" <<EOF
#!$(command -v bash)
case "\$*" in
  "-m pip"*) echo "pip \${*:3}" >>"$log" ;;
  *EXTERNALLY-MANAGED*) [ "\$FAKE_EXTERNAL" = yes ] ;;
  "-c import"*) [ "\$FAKE_MODULES" = yes ] ;;
  *) exit 9 ;;
esac
EOF
cat >"$work/bin/id" <<EOF
#!$(command -v bash)
echo "\${FAKE_UID:-0}"
EOF
chmod +x "$work/bin/apt-get" "$work/bin/sudo" "$work/bin/python3" "$work/bin/id"
cp "$work/bin/apt-get" "$work/bare/apt-get"
cp "$work/bin/id" "$work/bare/id"
cp "$work/bin/id" "$work/nodpkg/id"

mapfile -t all < <("$script" --list)
packages=("${all[@]:0:${#all[@]}-2}")  # the last two are the Python modules

# A dpkg database in which exactly the given packages are installed.
admindir() {
  local dir
  dir=$(mktemp -d -p "$work")
  mkdir -p "$dir/info" "$dir/updates"
  : >"$dir/status"
  for p in "$@"; do
    printf 'Package: %s\nStatus: install ok installed\nMaintainer: x\nVersion: 1\nArchitecture: all\nDescription: x\n\n' \
      "$p" >>"$dir/status"
  done
  echo "$dir"
}
without() {
  local drop=" $* " p
  for p in "${packages[@]}"; do
    [[ $drop == *" $p "* ]] || echo "$p"
  done
}

failures=0
# check NAME PATHDIR MODULES EXTERNAL DB ARGS -- expected status, output and recorded calls;
# FAKE_UID in the environment makes the caller someone other than root.
check() {
  local name=$1 pathdir=$2 modules=$3 external=$4 db=$5 args=$6 want_status=$7 want_out=$8 \
    want_log=$9
  : >"$log"
  local out status
  # shellcheck disable=SC2086
  out=$(PATH="$work/$pathdir" FAKE_MODULES=$modules FAKE_EXTERNAL=$external \
    "$work/bin/bash" "$script" --admindir "$db" $args 2>&1)
  status=$?
  local got_log
  got_log=$(cat "$log")
  if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ] || [ "$got_log" != "$want_log" ]; then
    echo "FAIL $name"
    echo "  status $status, want $want_status"
    echo "  output:"; sed 's/^/    /' <<<"$out"
    echo "  want:"; sed 's/^/    /' <<<"$want_out"
    echo "  calls:"; sed 's/^/    /' <<<"$got_log"
    echo "  want:"; sed 's/^/    /' <<<"$want_log"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

empty=$(admindir)
full=$(admindir "${packages[@]}" python3-numpy python3-matplotlib)
mapfile -t some < <(without libboost-context-dev doxygen)
partial=$(admindir "${some[@]}")
mapfile -t nopython < <(without python3)
nopy=$(admindir "${nopython[@]}")
installed_line="install-deps: every build and test dependency is installed"

check "a fresh machine, dry run: everything listed, nothing run" bin no no "$empty" --dry-run 0 \
  "install-deps: would install with apt-get: ${packages[*]}
install-deps: would install with pip: numpy matplotlib" ""
check "everything there: nothing run" bin yes no "$full" "" 0 "$installed_line" ""
check "everything there, dry run" bin yes no "$full" --dry-run 0 "$installed_line" ""
check "two packages missing: only those, after an update" bin yes no "$partial" "" 0 \
  "install-deps: installing with apt-get: libboost-context-dev doxygen" \
  "apt-get update -qq
apt-get install -y -qq libboost-context-dev doxygen"
FAKE_UID=1000 check "not root: apt-get through sudo" bin yes no "$partial" "" 0 \
  "install-deps: installing with apt-get: libboost-context-dev doxygen" \
  "sudo
apt-get update -qq
sudo
apt-get install -y -qq libboost-context-dev doxygen"
check "modules missing from a Python pip may change: pip" bin no no "$full" "" 0 \
  "install-deps: installing with pip into $work/bin/python3: numpy matplotlib" \
  "pip install -q numpy matplotlib"
check "modules missing from Debian's own Python: apt" bin no yes "$(admindir "${packages[@]}")" "" 0 \
  "install-deps: installing with apt-get: python3-numpy python3-matplotlib" \
  "apt-get update -qq
apt-get install -y -qq python3-numpy python3-matplotlib"
check "no python3 at all: it and its modules from apt" bare no no "$nopy" --dry-run 0 \
  "install-deps: would install with apt-get: python3 python3-numpy python3-matplotlib" ""
check "not Debian: says so and where to look" nodpkg yes no "$full" "" 1 \
  "install-deps: this is not a Debian or Ubuntu system (no dpkg-query or apt-get); the README names the packages for Fedora, Arch, Homebrew, vcpkg and Conan" ""
check "an unknown argument" bin yes no "$full" --frobnicate 2 \
  "install-deps: unknown argument '--frobnicate' (see --help)" ""

# The README starts with the set-up command, in the block of the two commands it precedes.
first_block=$(sed -n '/^```sh$/,/^```$/p' "$src/README.md" | sed -n '2,4p' | head -n 3)
if [ "$(sed -n 1p <<<"$first_block")" != "tools/install-deps" ] ||
  [ "$(sed -n 2p <<<"$first_block" | cut -c1-20)" != "cmake --preset host " ]; then
  echo "FAIL the README's first block does not start with tools/install-deps and the build"
  failures=$((failures + 1))
fi

# The README's table must name every package the script installs.
for p in "${all[@]}"; do
  if ! grep -q "\`$p\`" "$src/README.md"; then
    echo "FAIL the README's set-up table does not name $p"
    failures=$((failures + 1))
  fi
done

[ "$failures" = 0 ] && echo "install_deps: all cases passed" || exit 1
