#!/usr/bin/env bash
# The provisioning playbook against a simulated fleet (tests/fleet/fleet.sh):
# N gateways without Python, one with a bad node-list line, one whose list is
# a spreadsheet (gateway_node_list_format: csv), one whose sshd is
# stopped. Checks, in order: Python is not runnable on a gateway; check mode
# changes nothing on any gateway; a run stores every EUI in both places and
# every device on its gateway's server exactly once, brings the bad line and
# the report back to the controller, reports the stopped gateway unreachable
# while the others complete; a second run reports station-id-sync unchanged
# and writes nothing; no password or key reaches the output or the log.
#
#   fleet_test.sh N      (as root; exit 77, skipped, where that cannot be had)
# The FLEET_* variables come from tests/fleet.cmake.
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/fleet/fleet.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the simulated fleet needs root (namespaces, veth links, sshd)"
  exit 77
fi
for tool in ansible-playbook /usr/sbin/sshd ssh-keygen nsenter unshare; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/install-deps)"; exit 77; }
done
fleet_enter_controller_namespace "$@"
size=${1:-8}
bad=3          # the gateway with a bad line
down=$size     # the gateway whose sshd is stopped

FLEET_DIR=$(mktemp -d "$FLEET_BUILD/fleet-test.XXXXXX")
export FLEET_DIR
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
cleanup() {
  fleet_stop
  if [ $failures -eq 0 ]; then rm -rf "$FLEET_DIR"; else echo "kept for a look: $FLEET_DIR"; fi
}
trap 'fail "stopped by an error at line $LINENO"' ERR
# The package, with a library of its own beside the programs: the role must
# install the programs only and leave the platform's lib/ as it is.
mkdir "$FLEET_DIR/package"
tar -xzf "$FLEET_PACKAGE" -C "$FLEET_DIR/package"
programs=$(dirname "$(find "$FLEET_DIR/package" -path '*/bin/station-id-sync')")
mkdir "$programs/../lib"
echo "not the platform's library" >"$programs/../lib/libtolvark.so.1.0.0"
FLEET_PACKAGE=$FLEET_DIR/gateway-package.tar.gz
tar -czf "$FLEET_PACKAGE" -C "$FLEET_DIR/package" .
csv=5         # the gateway whose list is a spreadsheet
fleet_host_vars() { [ "$1" -ne $csv ] || echo "gateway_node_list_format: csv"; }
fleet_start "$size"
trap cleanup EXIT

# The bad gateway's list: a DevAddr of 7 digits in the middle, with a key
# that must not appear in any output.
secret_key=5EC2E75EC2E75EC2E75EC2E75EC2E75E
bad_line="ABP,2600BAD,class-a,port=9,$secret_key,$secret_key"
list=$(fleet_node_list $bad)
{ head -n 2 "$list"; echo "$bad_line"; tail -n +3 "$list"; } >"$list.new" && mv "$list.new" "$list"
fleet_stop_sshd $down
# One gateway's list is a spreadsheet (CSV with a header row) of the same devices.
awk -F, 'BEGIN { print "mode,DevAddr,DevEUI,profile,appargs,NwkSKey,AppSKey,JoinEUI,AppKey" }
  $1 == "ABP" { printf "abp,%s,,%s,%s,%s,%s,,\n", $2, $3, $4, $5, $6 }
  $1 == "OTAA" { printf "OTAA,,%s,%s,%s,,,%s,%s\n", $2, $3, $4, ($5 == "-" ? "" : $5), $6 }' \
  "$(fleet_node_list $csv)" >"$(fleet_node_list $csv).new"
mv "$(fleet_node_list $csv).new" "$(fleet_node_list $csv)"

# snapshot I: every file of gateway I's /opt and /mnt, with its bytes and times.
snapshot() {
  fleet_in "$1" tar --sort=name --full-time -cvf - /opt /mnt 2>/dev/null | sha256sum
  fleet_in "$1" find /opt /mnt -printf '%p %m %s %T@\n' | LC_ALL=C sort
  fleet_devices "$1"
}
snapshots() {
  local i
  for ((i = 1; i < size; i++)); do snapshot "$i" >"$FLEET_DIR/snapshot.$1.$i"; done
}
same_snapshots() {
  local i
  for ((i = 1; i < size; i++)); do
    cmp -s "$FLEET_DIR/snapshot.$1.$i" "$FLEET_DIR/snapshot.$2.$i" ||
      fail "$3: gw$i changed: $(diff "$FLEET_DIR/snapshot.$1.$i" "$FLEET_DIR/snapshot.$2.$i" | head -5)"
  done
}
# run NAME ARGS...: one playbook run; its output in $FLEET_DIR/NAME.out.
run() {
  local name=$1 status=0
  shift
  ANSIBLE_LOG_PATH=$FLEET_DIR/ansible.log fleet_playbook "$@" >"$FLEET_DIR/$name.out" 2>&1 || status=$?
  echo "== ansible-playbook $* (exit status $status)"
  sed -n '/^PLAY RECAP/,$p' "$FLEET_DIR/$name.out"
  # Not 0: one gateway fails its upload and one is unreachable.
  [ $status -ne 0 ] || fail "$name: ansible-playbook exited 0 with a failed upload and an unreachable gateway"
}
# statuses NAME TASK: the "ok: [gwI]", "changed: [gwI]" ... lines of TASK in run NAME.
statuses() {
  awk -v task="TASK [gateway_provisioning : $2]" \
    'index($0, task) == 1 { inside = 1; next } inside && /^$/ { inside = 0 } inside' "$FLEET_DIR/$1.out"
}
expect_status() {
  grep -qxF "$3: [gw$4]" <(statuses "$1" "$2" | sed 's/ =>.*//') ||
    fail "$1: '$2' on gw$4 is not '$3': $(statuses "$1" "$2" | grep -F "[gw$4]" | head -1)"
}
recap() { sed -n "s/^gw$2 *: //p" "$FLEET_DIR/$1.out"; }
summary_row() { grep -E "\"gw$2 " "$FLEET_DIR/$1.out" | tail -n 1; }
sync_task="Sync the gateway EUI with station-id-sync"
install_task="Install the programs from the package"

echo "== the gateways have no Python"
status=0
out=$(fleet_ssh 1 'python3 -c "print(42)"' 2>"$FLEET_DIR/python.err") || status=$?
[ $status -eq 127 ] && [ -z "$out" ] || fail "python3 ran on gw1 (exit $status, output '$out')"
out=$(fleet_in 1 sh -c 'command -v python3 python3.11 python; ls /usr/bin | grep -c "^python"' || true)
[ "$out" = 0 ] || fail "gw1 still has a Python: $out"
out=$(fleet_ssh 1 'echo reached') || fail "gw1 cannot be reached over ssh"
[ "$out" = reached ] || fail "gw1 answered '$out' over ssh"
python3 -c 'pass' || fail "the controller has no Python (the check above proves nothing)"

echo "== check mode"
# On fresh gateways: the programs would be installed, nothing else can be told.
snapshots before-check
run fresh-check --check
snapshots after-check
same_snapshots before-check after-check "check mode on fresh gateways"
for ((i = 1; i < size; i++)); do
  expect_status fresh-check "$install_task" changed "$i"
  recap fresh-check "$i" | grep -q 'failed=0' || [ $i -eq $bad ] || fail "fresh-check: gw$i failed: $(recap fresh-check "$i")"
done
# With the programs installed (the install step alone), check mode tells
# what station-id-sync would change and checks the node lists.
run install --tags install
for ((i = 1; i < size; i++)); do
  expect_status install "$install_task" changed "$i"
  fleet_in "$i" test -x /opt/lora/bin/station-id-sync || fail "install: gw$i has no /opt/lora/bin/station-id-sync"
  fleet_in "$i" cmp -s /opt/lora/lib/libtolvark.so.1.0.0 /run/fleet/lib/libtolvark.so.1.0.0 ||
    fail "install: gw$i's platform library was replaced"
done
snapshots before-check
run check --check
snapshots after-check
same_snapshots before-check after-check "check mode"
for ((i = 1; i < size; i++)); do
  expect_status check "$sync_task" changed "$i"
done
grep -qE '"gw'$bad' +upload failed ' "$FLEET_DIR/check.out" || fail "check: gw$bad's bad line is not reported"
grep -qE '"gw'$down' +unreachable ' "$FLEET_DIR/check.out" || fail "check: gw$down is not reported unreachable"

echo "== first run"
run first
for ((i = 1; i < size; i++)); do
  eui=$(fleet_eui "$i")
  defaults=$(fleet_in "$i" cat "$FLEET_DEFAULTS_FILE")
  [ "$(grep -c '^LORA_LRWGW_ID=' <<<"$defaults")" = 1 ] && grep -qx "LORA_LRWGW_ID=$eui" <<<"$defaults" ||
    fail "gw$i: the defaults file does not hold LORA_LRWGW_ID=$eui once: $defaults"
  stored=$(fleet_in "$i" od -An -v -tx1 -j 117 -N 8 "$(fleet_table "$i")" | tr -d ' \n')
  [ "${stored^^}" = "$eui" ] || fail "gw$i: the gateway table holds $stored, not $eui"
  devices=$(fleet_devices "$i" | LC_ALL=C sort)
  [ "$devices" = "$(fleet_expected_devices "$i" | LC_ALL=C sort)" ] ||
    fail "gw$i: the server holds $(echo $devices), not each device of the list once"
  expect_status first "$sync_task" changed "$i"
  [ $i -eq $bad ] && continue
  summary_row first "$i" | grep -qE "gw$i +ok +$eui +5 +0 +0\"" || fail "first: summary row of gw$i: $(summary_row first "$i")"
  recap first "$i" | grep -q 'unreachable=0 *failed=0' || fail "first: gw$i did not complete: $(recap first "$i")"
done
results=$FLEET_DIR/results/gw$bad
[ "$(cat "$results/failed.csv" 2>&1)" = "$bad_line" ] || fail "gw$bad's failed lines on the controller: $(cat "$results/failed.csv" 2>&1)"
if [ -f "$results/report.jsonl" ]; then
  grep -qE '^\{"line": ?3,.*"outcome": ?"bad"' "$results/report.jsonl" || fail "gw$bad's report has no bad line 3: $(cat "$results/report.jsonl")"
  tail -n 1 "$results/report.jsonl" | grep -qE '"registered": ?5, ?"failed": ?1, ?"not_tried": ?0' ||
    fail "gw$bad's report summary: $(tail -n 1 "$results/report.jsonl")"
else
  fail "gw$bad's report is not on the controller"
fi
summary_row first $bad | grep -qE "gw$bad +upload failed +$(fleet_eui $bad) +5 +1 +0\"" ||
  fail "first: summary row of gw$bad: $(summary_row first $bad)"
recap first $bad | grep -q 'unreachable=0 *failed=1' || fail "first: gw$bad's failed upload is not a failure: $(recap first $bad)"
summary_row first $down | grep -qE "gw$down +unreachable " || fail "first: summary row of gw$down: $(summary_row first $down)"
recap first $down | grep -q 'unreachable=1 *failed=0' || fail "first: gw$down is not reported unreachable: $(recap first $down)"
grep -qE "^gw$down +unreachable" "$FLEET_DIR/results/summary.txt" || fail "results/summary.txt has no row for gw$down"

echo "== second run"
snapshots before-second
run second
snapshots after-second
same_snapshots before-second after-second "the second run"
for ((i = 1; i < size; i++)); do
  expect_status second "$sync_task" ok "$i"
  expect_status second "$install_task" ok "$i"
done

echo "== no secret in the output or the log"
for secret in "$fleet_password" "$secret_key"; do
  for file in check.out first.out second.out ansible.log; do
    if grep -qF "$secret" "$FLEET_DIR/$file"; then fail "$file holds a secret ($secret)"; fi
  done
done
grep -qF "$fleet_password" "$FLEET_DIR/gw1/files/etc/settings" || fail "the password check looks for the wrong text"
grep -q "Register the node list with nodelist-upload" "$FLEET_DIR/ansible.log" || fail "the log was not written (the check above proves nothing)"

if [ $failures -ne 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "every check passed ($size gateways)"
