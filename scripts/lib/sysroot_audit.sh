# Used by scripts/test-sysroot (sourced, not run): the audit of what a build
# against a sysroot read, from the log of a build whose compiler ran with -v
# and -H, one at a time, and whose linker ran with --verbose.

# sysroot_audit LOG BUILD_DIR SYSROOT TRIPLET OPENED: every header and every
# file the compiler and the linker opened lies in SYSROOT, in this tree (the
# current folder: sources, the build's generated headers and objects) or in
# the compiler's own folders, and the build machine's TRIPLET folders are on
# none of their search paths. The files opened are listed in OPENED. Prints
# each problem and returns 1 when there is one.
sysroot_audit() {
  local log=$1 build=$2 root=$3 triplet=$4 opened=$5
  local gcc_dir cxx_dir
  gcc_dir=$(realpath "$(dirname "$("$triplet-g++" -print-libgcc-file-name)")")
  cxx_dir=$(realpath "$gcc_dir/../../../../$triplet/include/c++/$("$triplet-g++" -dumpversion)")
  allowed() {
    local path=$1
    # Relative: the link of a program, in its folder one below the build's.
    [[ $path == /* ]] || path=$build/upload/$path
    case $(realpath -m "$path") in
    "$root"/* | "$PWD"/* | "$gcc_dir"/* | "$gcc_dir" | "$cxx_dir"/* | "$cxx_dir") return 0 ;;
    esac
    return 1
  }
  local host_dirs_re="^(/usr)?/(lib|include)/$triplet(/|$)|^/usr/include(/|$)"
  local bad=0 dir file
  # Search paths: the compiler's include folders, its library path, the
  # linker's SEARCH_DIRs ("=" is the sysroot).
  while read -r dir; do
    if [[ $dir =~ $host_dirs_re ]] || ! allowed "$dir"; then
      echo "   on the compiler's include path: $dir" >&2
      bad=1
    fi
  done < <(awk '/^#include <...> search starts here:/{f=1; next} /^End of search list\./{f=0} f{print $1}' "$log" | sort -u)
  while read -r dir; do
    [ -n "$dir" ] || continue
    if [[ $(realpath -m "$dir") =~ $host_dirs_re ]]; then
      echo "   on the compiler's library path: $dir" >&2
      bad=1
    fi
  done < <(sed -n 's/^LIBRARY_PATH=//p' "$log" | tr ':' '\n' | sort -u)
  while read -r dir; do
    case $dir in
    =*) ;;
    *) if ! allowed "$dir"; then
      echo "   on the linker's search path: $dir" >&2
      bad=1
    fi ;;
    esac
  done < <(grep -oE 'SEARCH_DIR\("[^"]*"\)' "$log" | sed 's/^SEARCH_DIR("//; s/")$//' | sort -u)
  # What was opened: every header (-H) and every file the linker read.
  {
    sed -n 's/^\.\.* \(\/.*\)$/\1/p' "$log"
    sed -n 's/^attempt to open \(.*\) succeeded$/\1/p; s/^opened script file \(.*\)$/\1/p' "$log"
  } | sort -u >"$opened"
  local headers
  headers=$(grep -c '\.h' "$opened" || true)
  if [ "$headers" -le 50 ]; then
    echo "   the build log shows only $headers headers read: -H did not take effect" >&2
    return 1
  fi
  if ! grep -q "^$root/.*libc\.so" "$opened"; then
    echo "   the linker did not open the sysroot's libc.so" >&2
    return 1
  fi
  while read -r file; do
    allowed "$file" || {
      echo "   read from the build machine: $file" >&2
      bad=1
    }
  done <"$opened"
  [ $bad -eq 0 ]
}
