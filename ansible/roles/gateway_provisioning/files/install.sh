# Installs the programs of a package under the gateway's prefix.
#   sh -c "$(cat install.sh)" install PACKAGE PREFIX MODE
# PACKAGE: the .tar.gz, laid out under its own prefix (opt/lora/bin, ...).
# PREFIX: where the programs go on this gateway. MODE: run, or check (compare
# only, write nothing). Only bin/ and share/ of the package are taken: nothing
# lands in the platform's lib/. A file is replaced only when its bytes or mode
# differ, through a new file beside it renamed onto it.
# Prints GW-* marker lines and always exits 0, so that the controller tells
# its outcome from an unreachable gateway.
exec 2>&1
package=$1 prefix=$2 mode=$3
status=0
installed=0
unchanged=0
work=${package%/*}/unpacked

fail() {
  echo "GW-INSTALL-ERROR=$*"
  status=1
}

same_file() {
  [ -f "$2" ] && cmp -s "$1" "$2" &&
    [ "$(ls -ld "$1" | cut -c1-10)" = "$(ls -ld "$2" | cut -c1-10)" ]
}

if ! mkdir "$work"; then
  fail "cannot make $work"
elif ! gzip -t "$package"; then
  fail "the package is not a readable .tar.gz"
elif ! gzip -dc "$package" | (cd "$work" && tar -xf -); then
  fail "the package cannot be unpacked"
else
  program=$(find "$work" -type f -path '*/bin/station-id-sync' | head -n 1)
  if [ -z "$program" ]; then
    fail "the package holds no bin/station-id-sync"
  else
    root=${program%/bin/station-id-sync}
    list=$work.list
    for part in bin share; do
      [ -d "$root/$part" ] && find "$root/$part" -type f
    done >"$list"
    while IFS= read -r file; do
      target=$prefix/${file#"$root"/}
      if same_file "$file" "$target"; then
        unchanged=$((unchanged + 1))
        continue
      fi
      installed=$((installed + 1))
      echo "GW-INSTALL-FILE=$target"
      [ "$mode" = run ] || continue
      folder=${target%/*}
      if ! mkdir -p "$folder" || ! cp -p "$file" "$target.gw-new" || ! mv -f "$target.gw-new" "$target"; then
        rm -f "$target.gw-new"
        fail "cannot install $target"
      fi
    done <"$list"
  fi
fi
rm -rf "$work" "$work.list"
echo "GW-INSTALL-CHANGED=$installed"
echo "GW-INSTALL-UNCHANGED=$unchanged"
echo "GW-INSTALL-STATUS=$status"
exit 0
