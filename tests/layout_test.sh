#!/usr/bin/env bash
# Checks of the installed tree as it goes onto the gateway.
#
#   layout_test.sh dynamic STAGE READELF
#       the programs' dynamic sections and symbols, the libraries' sonames,
#       the man pages
#   layout_test.sh moved STAGE READELF [EMULATOR...]
#       the tree copied to another folder still loads its libraries and runs
#   layout_test.sh moved-station-id-sync STAGE READELF [EMULATOR...]
#       station-id-sync of the copied tree runs to its end in a private mount
#       and network namespace; exit 77 (skipped) where there are none
#
# EMULATOR: the command that runs the target's programs here (qemu-arm in the
# armhf build), empty in a native build. READELF reads the target's ELF files.
set -euo pipefail

check=$1
stage=$2
readelf=$3
shift 3
emulator=("$@")

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The values of one tag of the dynamic section (NEEDED, RUNPATH, RPATH,
# SONAME), one a line, without the brackets.
dynamic_values() {
  "$readelf" -d -W "$1" | sed -n "s/^.*($2) *[A-Za-z ]*: \[\(.*\)\]\$/\1/p"
}

# check_needed PROGRAM REQUIRED... -- ALLOWED...: every REQUIRED library is
# NEEDED, and nothing else besides the ALLOWED ones.
check_needed() {
  local program=$1
  shift
  local required=() allowed=()
  while [ "$1" != "--" ]; do
    required+=("$1")
    shift
  done
  shift
  allowed=("$@")
  local needed
  needed=$(dynamic_values "$stage/bin/$program" NEEDED)
  local lib
  for lib in "${required[@]}"; do
    grep -qxF "$lib" <<<"$needed" || fail "$program does not need $lib (needs: ${needed//$'\n'/ })"
  done
  while read -r lib; do
    [ -n "$lib" ] || continue
    local known=0 other
    for other in "${required[@]}" "${allowed[@]}"; do
      [ "$lib" = "$other" ] && known=1
    done
    [ $known -eq 1 ] || fail "$program needs $lib, which the gateway does not provide for it"
  done <<<"$needed"
}

check_runpath() {
  local program=$1 runpath rpath
  runpath=$(dynamic_values "$stage/bin/$program" RUNPATH)
  rpath=$(dynamic_values "$stage/bin/$program" RPATH)
  # shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
  [ "$runpath" = '$ORIGIN/../lib' ] || fail "$program has RUNPATH '$runpath', not '\$ORIGIN/../lib'"
  [ -z "$rpath" ] || fail "$program has an RPATH '$rpath' (searched before LD_LIBRARY_PATH, and by its libraries)"
}

# A function defined by the program and global in its dynamic symbol table.
check_exported() {
  local program=$1 symbol=$2
  "$readelf" --dyn-syms -W "$stage/bin/$program" |
    awk -v s="$symbol" '$4 == "FUNC" && $5 == "GLOBAL" && $7 != "UND" && $8 == s { found = 1 } END { exit !found }' ||
    fail "$program does not export $symbol in its dynamic symbol table"
}

check_soname() {
  local file=$stage/lib/$1 soname
  if [ ! -f "$file" ]; then
    fail "$1 is not installed in lib/"
    return
  fi
  soname=$(dynamic_values "$file" SONAME)
  [ "$soname" = "$1" ] || fail "lib/$1 has soname '$soname'"
}

runtime=(libstdc++.so.6 libm.so.6 libgcc_s.so.1)
# A sanitizer build (LAYOUT_SANITIZED=1, set by layout.cmake) also links the
# sanitizers' runtimes; the gateway's builds never do.
if [ "${LAYOUT_SANITIZED:-0}" = 1 ]; then
  for program in nodelist-upload station-id-sync; do
    while read -r lib; do
      runtime+=("$lib")
    done < <(dynamic_values "$stage/bin/$program" NEEDED | grep -E '^lib(asan|ubsan)\.so\.[0-9]+$')
  done
fi

# Runs a program of the copied tree: "$@" is the program and its arguments.
run_target() {
  "${emulator[@]}" "$@"
}

# Runs a program of the copied tree with the loader's variables of `ldd -r`
# in its environment. Under the emulator (qemu-user) they go to the target's
# program alone: in the emulator's own environment the build machine's loader
# would trace the emulator instead.
run_target_traced() {
  local vars=(LD_TRACE_LOADED_OBJECTS=1 LD_WARN=yes LD_BIND_NOW=yes)
  if [ ${#emulator[@]} -eq 0 ]; then
    env "${vars[@]}" "$@"
  else
    local options=() var
    for var in "${vars[@]}"; do
      options+=(-E "$var")
    done
    "${emulator[@]}" "${options[@]}" "$@"
  fi
}

# The libraries of PROGRAM as the dynamic loader resolves them, with every
# symbol bound (what `ldd -r` does): nothing missing, and the platform's from
# the copy's own lib/.
check_loading() {
  local copy=$1 program=$2
  shift 2
  local trace
  if ! trace=$(cd / && run_target_traced "$copy/bin/$program" 2>&1); then
    fail "the loader cannot load $program of the copy: $trace"
    return
  fi
  if grep -E "not found|undefined symbol" <<<"$trace" >&2; then
    fail "$program of the copy does not load completely"
  fi
  local lib
  for lib in "$@"; do
    grep -qE "^[[:space:]]*$lib => $copy/bin/\.\./lib/$lib " <<<"$trace" ||
      fail "$program of the copy does not take $lib from the copy's lib/: $trace"
  done
}

# The installed tree copied to a new folder (the stage itself is used by the
# other tests and stays as it is).
make_copy() {
  copy_root=$(mktemp -d)
  trap 'rm -rf "$copy_root"' EXIT
  cp -a "$stage" "$copy_root/moved"
  copy=$copy_root/moved
}

case $check in
dynamic)
  check_needed nodelist-upload libtolvark.so.1 libcurl.so.4 libc.so.6 -- "${runtime[@]}"
  check_needed station-id-sync libtolvark.so.1 libqlibc.so.2 libqlibcext.so.2 libc.so.6 -- "${runtime[@]}"
  check_runpath nodelist-upload
  check_runpath station-id-sync
  check_exported station-id-sync str2hex
  check_exported station-id-sync char2num
  check_soname libtolvark.so.1
  check_soname libqlibc.so.2
  check_soname libqlibcext.so.2
  for page in nodelist-upload.1 station-id-sync.1; do
    [ -f "$stage/share/man/man1/$page" ] || fail "share/man/man1/$page is not installed"
  done
  ;;
moved)
  make_copy
  check_loading "$copy" nodelist-upload libtolvark.so.1
  check_loading "$copy" station-id-sync libtolvark.so.1 libqlibc.so.2 libqlibcext.so.2
  # Started from another working folder: nothing may depend on it.
  status=0
  out=$(cd / && run_target "$copy/bin/nodelist-upload" 2>&1) || status=$?
  [ $status -eq 255 ] || fail "nodelist-upload without argument exited with $status, not 255"
  [ "${out%%$'\n'*}" = "usage: nodelist-upload [OPTION]... FILE" ] ||
    fail "nodelist-upload without argument printed: $out"
  status=0
  out=$(cd / && run_target "$copy/bin/nodelist-upload" "$copy_root/no such list.csv" 2>&1) || status=$?
  [ $status -eq 255 ] || fail "nodelist-upload with a missing file exited with $status, not 255"
  [ "$out" = "Error opening file: No such file or directory" ] ||
    fail "nodelist-upload with a missing file printed: $out"
  ;;
moved-station-id-sync)
  # The gateway's folders are covered by empty ones, so the machine's own /opt,
  # /tmp (where the boot-environment tool would lie) and /mnt stay untouched;
  # the new network namespace has no eth0, so no address is found, the program
  # says so and exits with 0 without writing anything.
  if ! unshare --mount --net --propagation private true 2>/dev/null; then
    echo "SKIP: private mount and network namespaces are not available here (needs root)"
    exit 77
  fi
  make_copy
  # The copy may lie below /tmp: it is bound onto /mnt before /tmp is covered.
  status=0
  # shellcheck disable=SC2016 # the inner script's own arguments
  out=$(unshare --mount --net --propagation private bash -c '
      set -e
      mount --bind "$1" /mnt
      mount -t tmpfs tmpfs /opt
      mount -t tmpfs tmpfs /tmp
      shift
      cd /
      "$@" /mnt/bin/station-id-sync
    ' bash "$copy" "${emulator[@]}" 2>&1) || status=$?
  [ $status -eq 0 ] || fail "station-id-sync of the copy exited with $status: $out"
  grep -qF "station-id-sync: no hardware address (eth0: " <<<"$out" ||
    fail "station-id-sync of the copy did not report the missing eth0: $out"
  if grep -qF "mac = " <<<"$out"; then
    fail "station-id-sync of the copy printed an EUI without an address: $out"
  fi
  ;;
*)
  echo "unknown check $check" >&2
  exit 2
  ;;
esac

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
