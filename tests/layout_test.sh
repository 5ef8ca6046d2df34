#!/usr/bin/env bash
# Checks of the installed tree as it goes onto the gateway, of the install
# components and of the packages.
#
#   layout_test.sh dynamic STAGE READELF
#       the programs' dynamic sections and symbols, the libraries' sonames,
#       the man pages
#   layout_test.sh symbols STAGE READELF
#       the programs' undefined symbols outside the C library and the C++
#       runtime are exactly those that the README's platform symbol table
#       lists for them, each defined by the library the table names (or, for
#       libcurl, carrying the symbol version it gives); prints one row each.
#       In a sanitizer build, unversioned symbols count only where a library
#       of lib/ defines them (the sanitizers intercept the C library's)
#   layout_test.sh glibc STAGE READELF
#       prints the highest GLIBC_ symbol version the programs need; it must
#       be the figure the README gives for this architecture
#   layout_test.sh components STAGE READELF
#       what each install component and a plain install lay out
#   layout_test.sh package STAGE READELF
#       makes the packages into LAYOUT_PACKAGES and checks them: the programs
#       component only, under the prefix, stripped, with their debug
#       information in the debug archive; the .deb's Depends
#   layout_test.sh lintian STAGE READELF
#       lintian finds nothing in the .deb that `package` made
#   layout_test.sh unit STAGE READELF
#       the installed example systemd unit passes systemd-analyze verify and
#       waits for the build's Ethernet interface
#   layout_test.sh moved [--from-package] STAGE READELF [EMULATOR...]
#       the tree copied to another folder still loads its libraries and runs
#   layout_test.sh moved-station-id-sync [--from-package] STAGE READELF [EMULATOR...]
#       station-id-sync of the copied tree runs to its end in a private mount
#       and network namespace; exit 77 (skipped) where there are none
#
# --from-package: the copy is the unpacked tarball with the stand-ins of
# STAGE/lib added beside it, as a gateway has its own platform libraries.
# EMULATOR: the command that runs the target's programs here (qemu-arm in the
# armhf build), empty in a native build. READELF reads the target's ELF files.
# The LAYOUT_* variables come from tests/layout.cmake.
set -euo pipefail

check=$1
shift
from_package=0
if [ "${1:-}" = --from-package ]; then
  from_package=1
  shift
fi
stage=$1
readelf=$2
shift 2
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

# Where the C++ runtime is linked in (the gateway build), the programs need
# nothing of it; only the dynamic loader, which is part of the C library, for
# the thread-local storage of the runtime's exception handling
# (__tls_get_addr). Elsewhere they need the shared runtime.
if [ "${LAYOUT_STATIC_RUNTIME:-0}" = 1 ]; then
  runtime=(ld-linux-armhf.so.3 ld-linux-aarch64.so.1 ld-linux-x86-64.so.2)
else
  runtime=(libstdc++.so.6 libm.so.6 libgcc_s.so.1)
fi
# A sanitizer build (LAYOUT_SANITIZED=1, set by layout.cmake) also links the
# sanitizers' runtimes; the gateway's builds never do.
if [ "${LAYOUT_SANITIZED:-0}" = 1 ]; then
  for program in nodelist-upload station-id-sync; do
    while read -r lib; do
      runtime+=("$lib")
    done < <(dynamic_values "$stage/bin/$program" NEEDED | grep -E '^lib(asan|ubsan)\.so\.[0-9]+$')
  done
fi

# The undefined, non-weak dynamic symbols of FILE that come from neither the C
# library nor the C++ runtime (nor a sanitizer's), one "name" or
# "name@version" a line, sorted.
foreign_symbols() {
  "$readelf" --dyn-syms -W "$1" |
    awk '$7 == "UND" && $5 != "WEAK" && $8 != "" { print $8 }' |
    grep -vE '@(GLIBC|GLIBCXX|CXXABI|GCC)_' |
    grep -vE '^__(asan|ubsan|lsan|sanitizer)_' |
    LC_ALL=C sort -u || true
}

# The dynamic symbols that FILE defines, one name a line.
defined_symbols() {
  "$readelf" --dyn-syms -W "$1" | awk '$7 != "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }'
}

# The README's platform symbol table: its rows
# "| `PROGRAM` | `LIBRARY` [version `VERSION`] | `symbol`, `symbol` |", printed
# as "PROGRAM LIBRARY VERSION-or-- symbol..." one row a line.
readme_symbol_rows() {
  awk -F'|' '
    function quoted(cell, out,   n) {
      n = 0
      while (match(cell, /`[^`]*`/)) {
        out[++n] = substr(cell, RSTART + 1, RLENGTH - 2)
        cell = substr(cell, RSTART + RLENGTH)
      }
      return n
    }
    NF == 5 && $2 ~ /^ `(nodelist-upload|station-id-sync)` $/ {
      delete program
      delete library
      delete symbols
      quoted($2, program)
      n = quoted($3, library)
      count = quoted($4, symbols)
      line = program[1] " " library[1] " " (n > 1 ? library[2] : "-")
      for (i = 1; i <= count; i++) line = line " " symbols[i]
      print line
    }' "$LAYOUT_SOURCE/README.md"
}

check_symbols() {
  local rows program
  rows=$(readme_symbol_rows)
  [ -n "$rows" ] || fail "README.md has no platform symbol table"
  for program in nodelist-upload station-id-sync; do
    local listed=() row_program library version symbols symbol
    while read -r row_program library version symbols; do
      [ "$row_program" = "$program" ] || continue
      for symbol in $symbols; do
        if [ "$version" = - ]; then
          listed+=("$symbol")
          if [ -f "$stage/lib/$library" ]; then
            grep -qxF "$symbol" <<<"$(defined_symbols "$stage/lib/$library")" ||
              fail "$program: README lists $symbol from $library, which does not define it"
          else
            fail "$program: README names $library, which is not in lib/"
          fi
        else
          listed+=("$symbol@$version")
        fi
      done
      if [ "$version" = - ]; then
        echo "$program: $library: $symbols"
      else
        echo "$program: $library, symbol version $version: $symbols"
      fi
    done <<<"$rows"
    local actual
    actual=$(foreign_symbols "$stage/bin/$program")
    # A sanitizer's runtime intercepts C library functions, which the program
    # then names without a version: of the unversioned ones, only those that
    # a library of lib/ defines count there.
    if [ "${LAYOUT_SANITIZED:-0}" = 1 ]; then
      local platform
      platform=$(for library in "$stage"/lib/*.so.*; do defined_symbols "$library"; done | LC_ALL=C sort -u)
      actual=$(grep -e '@' <<<"$actual" || true; grep -v -e '@' <<<"$actual" | grep -xF -f <(echo "$platform") || true)
      actual=$(LC_ALL=C sort -u <<<"$actual")
    fi
    compare_lists "$program's undefined symbols (against README.md's platform symbol table)" \
      "$(printf '%s\n' "${listed[@]}" | LC_ALL=C sort -u)" "$actual"
  done
}

# The highest GLIBC_ version among the symbol versions FILE... need.
glibc_needed() {
  "$readelf" -V -W "$@" | grep -oE 'Name: GLIBC_[0-9]+(\.[0-9]+)+' | sed 's/^Name: GLIBC_//' | sort -uV | tail -n 1
}

# The figure the README states for this architecture: its row
# "| `ARCH` ... | X.Y or later |".
glibc_in_readme() {
  sed -n "s/^| \`$LAYOUT_ARCH\`.*| \([0-9][0-9.]*\) or later |\$/\1/p" "$LAYOUT_SOURCE/README.md"
}

# The regular files and links below a folder, one relative path a line, sorted.
tree_files() {
  (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
}

# What the programs component must hold, below the prefix.
expected_programs() {
  {
    printf '%s\n' bin/nodelist-upload bin/station-id-sync \
      share/man/man1/nodelist-upload.1 share/man/man1/station-id-sync.1 \
      "share/doc/gateway-provisioning/README.md"
    tree_files "$LAYOUT_SOURCE/examples" | sed 's|^|share/doc/gateway-provisioning/examples/|'
  } | LC_ALL=C sort
}

expected_stand_ins() {
  printf '%s\n' lib/libqlibc.so.2 lib/libqlibc.so.2.0.0 lib/libqlibcext.so.2 lib/libqlibcext.so.2.0.0 \
    lib/libtolvark.so.1 lib/libtolvark.so.1.0.0
}

# compare_lists WHAT EXPECTED ACTUAL: the two lists are the same.
compare_lists() {
  local diff
  if ! diff=$(diff <(echo "$2") <(echo "$3")); then
    fail "$1 differs from what it must hold (< missing, > extra): $(tr '\n' ' ' <<<"$diff")"
  fi
}

scratch() {
  scratch_root=$(mktemp -d)
  trap 'rm -rf "$scratch_root"' EXIT
}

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
# other tests and stays as it is), or the unpacked tarball under the prefix,
# with the stage's stand-ins of the platform libraries in its lib/.
make_copy() {
  scratch
  copy_root=$scratch_root
  if [ $from_package -eq 1 ]; then
    mkdir "$copy_root/root"
    tar -xzf "$LAYOUT_PACKAGES/$LAYOUT_PACKAGE_NAME.tar.gz" -C "$copy_root/root"
    copy=$copy_root/root$LAYOUT_PREFIX
    if [ -e "$copy/lib" ]; then
      fail "the package holds a lib/ of its own: $(ls "$copy/lib")"
    fi
    mkdir -p "$copy/lib"
    cp -a "$stage"/lib/lib*.so* "$copy/lib/"
  else
    cp -a "$stage" "$copy_root/moved"
    copy=$copy_root/moved
  fi
}

# check_package_program FILE DEBUG: a packaged program is stripped, and its
# debuglink names DEBUG, which holds its symbols and has its build id.
check_package_program() {
  local file=$1 debug=$2 name
  name=$(basename "$file")
  local sections
  sections=$("$readelf" -S -W "$file")
  if grep -qE '\] \.(symtab|debug_info) ' <<<"$sections"; then
    fail "packaged $name is not stripped"
  fi
  "$readelf" --string-dump=.gnu_debuglink "$file" 2>/dev/null | grep -qF "$name.debug" ||
    fail "packaged $name has no debuglink to $name.debug"
  if [ ! -f "$debug" ]; then
    fail "the debug archive does not hold $name.debug"
    return
  fi
  "$readelf" -S -W "$debug" | grep -qE '\] \.symtab ' || fail "$name.debug holds no symbol table"
  if [ "${LAYOUT_DEBUG_INFO:-1}" = 1 ]; then
    "$readelf" -S -W "$debug" | grep -qE '\] \.debug_info ' || fail "$name.debug holds no debug information"
  fi
  local id_program id_debug
  id_program=$("$readelf" -n "$file" | sed -n 's/^ *Build ID: //p')
  id_debug=$("$readelf" -n "$debug" | sed -n 's/^ *Build ID: //p')
  if [ -z "$id_program" ] || [ "$id_program" != "$id_debug" ]; then
    fail "$name.debug has build id '$id_debug', the program '$id_program'"
  fi
  local size limit=$((256 * 1024))
  size=$(stat -c %s "$file")
  echo "packaged $name: $size bytes stripped ($(((size + 1023) / 1024)) KiB)"
  # Sanitized programs carry the sanitizers' instrumentation; the limit is
  # the gateway's.
  if [ "${LAYOUT_SANITIZED:-0}" = 0 ] && [ "$size" -gt $limit ]; then
    fail "packaged $name is $size bytes, over the $limit allowed"
  fi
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
    # As the README says: with bin/ on PATH, man finds the page beside it.
    found=$(env -u MANPATH PATH="$stage/bin:/usr/bin:/bin" man -w "${page%.1}" 2>&1 || true)
    [ "$found" = "$stage/share/man/man1/$page" ] || fail "man with bin/ on PATH finds '$found' for ${page%.1}"
  done
  if [ "${LAYOUT_STATIC_RUNTIME:-0}" = 1 ]; then
    for program in nodelist-upload station-id-sync; do
      interpreter=$("$readelf" -l -W "$stage/bin/$program" | sed -n 's/^.*program interpreter: \(.*\)\]$/\1/p')
      while read -r lib; do
        case $lib in
        ld-linux*) [ "$lib" = "$(basename "$interpreter")" ] ||
          fail "$program needs $lib, not its interpreter $interpreter" ;;
        esac
      done < <(dynamic_values "$stage/bin/$program" NEEDED)
    done
    # The stand-ins need no C++ runtime either, as the gateway's C libraries.
    for lib in libtolvark.so.1 libqlibc.so.2 libqlibcext.so.2; do
      if dynamic_values "$stage/lib/$lib" NEEDED | grep -E '^lib(stdc\+\+|gcc_s)\.so'; then
        fail "lib/$lib needs the shared C++ runtime"
      fi
    done
  fi
  ;;
symbols)
  check_symbols
  ;;
glibc)
  figure=$(glibc_needed "$stage/bin/nodelist-upload" "$stage/bin/station-id-sync")
  stated=$(glibc_in_readme)
  echo "the programs need GLIBC_$figure; the README states $stated for $LAYOUT_ARCH"
  [ -n "$figure" ] || fail "no GLIBC_ version found in the programs"
  [ -n "$stated" ] || fail "README.md states no C library version for $LAYOUT_ARCH"
  [ "$figure" = "$stated" ] || fail "the programs need GLIBC_$figure, the README says $stated"
  ;;
components)
  scratch
  for component in programs stand-ins; do
    "$LAYOUT_CMAKE" --install "$LAYOUT_BUILD" --prefix "$scratch_root/$component" --component "$component" >/dev/null
  done
  "$LAYOUT_CMAKE" --install "$LAYOUT_BUILD" --prefix "$scratch_root/plain" >/dev/null
  programs=$(expected_programs)
  compare_lists "the programs component" "$programs" "$(tree_files "$scratch_root/programs")"
  compare_lists "the stand-ins component" "$(expected_stand_ins)" "$(tree_files "$scratch_root/stand-ins")"
  if [ "${LAYOUT_INSTALL_STAND_INS:-1}" = 1 ]; then
    plain=$(printf '%s\n%s\n' "$programs" "$(expected_stand_ins)" | LC_ALL=C sort)
  else
    plain=$programs
  fi
  compare_lists "a plain install (GW_INSTALL_STAND_INS=${LAYOUT_INSTALL_STAND_INS:-1})" "$plain" \
    "$(tree_files "$scratch_root/plain")"
  ;;
package)
  rm -rf "$LAYOUT_PACKAGES"
  mkdir -p "$LAYOUT_PACKAGES"
  log=$LAYOUT_PACKAGES/cpack.log
  if ! "$LAYOUT_CPACK" --config "$LAYOUT_BUILD/CPackConfig.cmake" -B "$LAYOUT_PACKAGES" -G "TGZ;DEB" >"$log" 2>&1; then
    cat "$log" >&2
    fail "cpack failed"
    exit 1
  fi
  scratch
  name=$LAYOUT_PACKAGE_NAME
  # The tarball: the programs component and nothing else, under the prefix.
  mkdir "$scratch_root/tar" "$scratch_root/debug"
  tar -xzf "$LAYOUT_PACKAGES/$name.tar.gz" -C "$scratch_root/tar"
  expected=$(expected_programs | sed "s|^|${LAYOUT_PREFIX#/}/|")
  compare_lists "the tarball" "$expected" "$(tree_files "$scratch_root/tar")"
  tar -xzf "$LAYOUT_PACKAGES/$name-debug.tar.gz" -C "$scratch_root/debug"
  debug_dir=$scratch_root/debug/usr/lib/debug$LAYOUT_PREFIX/bin
  for program in nodelist-upload station-id-sync; do
    check_package_program "$scratch_root/tar$LAYOUT_PREFIX/bin/$program" "$debug_dir/$program.debug"
  done
  # The .deb: the same files, and what Debian wants beside them.
  deb=$LAYOUT_PACKAGES/$(sed -n 's/^CPack: - package: .*\/\([^/]*\.deb\) generated\.$/\1/p' "$log")
  if [ ! -f "$deb" ]; then
    fail "cpack made no .deb"
  else
    mkdir "$scratch_root/deb"
    dpkg-deb -x "$deb" "$scratch_root/deb"
    deb_expected=$(printf '%s\n' "$expected" usr/share/doc/gateway-provisioning/changelog.gz \
      usr/share/doc/gateway-provisioning/copyright usr/share/lintian/overrides/gateway-provisioning | LC_ALL=C sort)
    compare_lists "the .deb" "$deb_expected" "$(tree_files "$scratch_root/deb")"
    cmp -s "$scratch_root/deb$LAYOUT_PREFIX/bin/nodelist-upload" "$scratch_root/tar$LAYOUT_PREFIX/bin/nodelist-upload" ||
      fail "the .deb and the tarball hold different programs"
    architecture=$(dpkg-deb -f "$deb" Architecture)
    [ "$architecture" = "$LAYOUT_ARCH" ] || fail "the .deb is for $architecture, not $LAYOUT_ARCH"
    # Depends comes from dpkg-shlibdeps: the C library at the version the
    # programs' symbols need, libcurl, and nothing for the platform's.
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    figure=$(glibc_needed "$scratch_root/tar$LAYOUT_PREFIX/bin/"*)
    grep -qF "libc6 (>= $figure)" <<<"$depends" || fail "Depends does not ask for libc6 (>= $figure): $depends"
    grep -qE '(^|, )libcurl4( |,|$)' <<<"$depends" || fail "Depends does not name libcurl4: $depends"
    if grep -qiE 'tolvark|qlibc' <<<"$depends"; then
      fail "Depends names a platform library: $depends"
    fi
    if [ "${LAYOUT_STATIC_RUNTIME:-0}" = 1 ] && grep -qE 'libstdc\+\+|libgcc' <<<"$depends"; then
      fail "Depends names the C++ runtime, which the programs link in: $depends"
    fi
  fi
  ;;
lintian)
  deb=$(find "$LAYOUT_PACKAGES" -maxdepth 1 -name '*.deb')
  if [ -z "$deb" ]; then
    fail "no .deb in $LAYOUT_PACKAGES"
  else
    # Every finding of lintian's default level, overrides aside, fails.
    findings=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
    [ -z "$findings" ] || fail "lintian: $findings"
  fi
  ;;
unit)
  # systemd-analyze checks that ExecStart names an executable: the unit's
  # copy runs the stage's program instead of /opt/lora/bin's.
  scratch
  installed=$stage/share/doc/gateway-provisioning/examples/station-id-sync.service
  sed "s|^ExecStart=/opt/lora/bin/|ExecStart=$stage/bin/|" "$installed" >"$scratch_root/station-id-sync.service"
  grep -q "^ExecStart=$stage/bin/station-id-sync\$" "$scratch_root/station-id-sync.service" ||
    fail "the unit does not run /opt/lora/bin/station-id-sync"
  status=0
  out=$(systemd-analyze verify --man=no "$scratch_root/station-id-sync.service" 2>&1) || status=$?
  [ $status -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify (exit status $status): $out"
  # Ordered after the interface's device, and stopped without it.
  device=sys-subsystem-net-devices-$LAYOUT_ETH_INTERFACE.device
  for key in After BindsTo; do
    grep -qE "^$key=(.* )?$device( |\$)" "$installed" || fail "the unit has no $key=$device"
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
  [ "${out%%$'\n'*}" = "nodelist-upload: missing file operand" ] ||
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
  # So may the emulator's own files (a sysroot, a wrapper script): each folder
  # of them below /tmp or /opt is set aside in the copy and bound back at its
  # own path once the gateway's folders are covered.
  keep=()
  for word in "${emulator[@]}"; do
    case $word in
    /tmp/* | /opt/*) if [ -d "$word" ]; then keep+=("$word"); else keep+=("$(dirname "$word")"); fi ;;
    esac
  done
  status=0
  # shellcheck disable=SC2016 # the inner script's own arguments
  out=$(KEPT=$(printf '%s\n' "${keep[@]}") unshare --mount --net --propagation private bash -c '
      set -e
      mount --bind "$1" /mnt
      shift
      i=0
      while IFS= read -r dir; do
        [ -n "$dir" ] || continue
        mkdir -p "/mnt/.kept/$i" && mount --bind "$dir" "/mnt/.kept/$i"
        i=$((i + 1))
      done <<<"$KEPT"
      mount -t tmpfs tmpfs /opt
      mount -t tmpfs tmpfs /tmp
      i=0
      while IFS= read -r dir; do
        [ -n "$dir" ] || continue
        mkdir -p "$dir" && mount --bind "/mnt/.kept/$i" "$dir"
        i=$((i + 1))
      done <<<"$KEPT"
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
