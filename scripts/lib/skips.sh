# Shared by scripts/test and scripts/test-armhf (sourced, not run): runs the
# test suites through their workflow presets and counts the tests they
# skipped, with the reason each one printed, so that a run that skipped tests
# says so in its last line instead of ending in "100% tests passed".
#
# The reasons come from ctest's JUnit report, which every test preset writes
# to <build folder>/Testing/junit.xml (output.outputJUnitFile).

skips_junit=Testing/junit.xml

# skips_begin: starts counting, unless the script that started this one
# already counts (GW_SKIPS_DIR is then set); sets skips_owner to 1 or 0.
skips_begin() {
  if [ -n "${GW_SKIPS_DIR:-}" ]; then
    skips_owner=0
    return
  fi
  GW_SKIPS_DIR=$(mktemp -d "${TMPDIR:-/tmp}/gw-skips.XXXXXX")
  export GW_SKIPS_DIR
  skips_owner=1
  # shellcheck disable=SC2064 # the folder is fixed now
  trap "rm -rf '$GW_SKIPS_DIR'" EXIT
  : >"$GW_SKIPS_DIR/skipped"
}

# run_workflow SUITE PRESET BUILD_DIR: cmake --workflow --preset PRESET, its
# output shown as it comes; then every test of the report in BUILD_DIR that
# did not run is recorded for SUITE with its reason.
run_workflow() {
  local suite=$1 preset=$2 build_dir=$3
  echo "== $preset"
  # A report left by an earlier run must not be counted as this one's.
  rm -f "$build_dir/$skips_junit"
  cmake --workflow --preset "$preset"
  skips_record "$suite" "$build_dir/$skips_junit"
}

# skips_record SUITE JUNIT_FILE: one line "SUITE<tab>reason" for each test
# that the report marks as not run (skipped) or disabled. The reason is the
# line after gtest's "file:line: Skipped", else a line "SKIP: reason" (the
# scripts' tests, exit status 77), else the last line the test printed.
skips_record() {
  local suite=$1 junit=$2
  if [ ! -f "$junit" ]; then
    echo "skips: ctest wrote no report for $suite ($junit)" >&2
    return 1
  fi
  python3 - "$suite" "$junit" >>"$GW_SKIPS_DIR/skipped" <<'PYTHON'
import re
import sys
import xml.etree.ElementTree as ET

suite, junit = sys.argv[1], sys.argv[2]
noise = re.compile(r"^(\[|Running main\(\) from |Note: Google Test filter)")


def reason_of(output):
    lines = output.splitlines()
    for previous, line in zip(lines, lines[1:]):
        if previous.endswith(": Skipped") and line and not line.startswith("[  SKIPPED ]"):
            return line
    for line in lines:
        if line.startswith("SKIP: "):
            return line[len("SKIP: "):]
    printed = [line for line in lines if line and not noise.match(line)]
    return printed[-1] if printed else "no reason given"


root = ET.parse(junit).getroot()
counted = 0
for case in root.iter("testcase"):
    status = case.get("status")
    if status == "disabled":
        reason = "the test is disabled"
    elif status == "notrun":
        reason = reason_of(case.findtext("system-out") or "")
    else:
        continue
    counted += 1
    print(f"{suite}\t{' '.join(reason.split())}")
expected = int(root.get("skipped", "0")) + int(root.get("disabled", "0"))
if counted != expected:
    sys.exit(f"skips: the report of {suite} counts {expected} tests that did not run, but lists {counted}")
PYTHON
}

# skips_summary: one line, the skipped tests by suite and by reason (the
# commonest first). Only the script that started counting prints it.
skips_summary() {
  [ "$skips_owner" -eq 1 ] || return 0
  local skipped="$GW_SKIPS_DIR/skipped" total
  total=$(wc -l <"$skipped")
  if [ "$total" -eq 0 ]; then
    echo "no tests skipped"
    return 0
  fi
  local suites reasons
  suites=$(cut -f1 "$skipped" | awk '!seen[$0]++ { order[++n] = $0 } { count[$0]++ }
    END { for (i = 1; i <= n; i++) printf "%s%s %d", (i > 1 ? ", " : ""), order[i], count[order[i]] }')
  reasons=$(cut -f2- "$skipped" | sort | uniq -c | sort -k1,1nr -k2 |
    awk '{ n = $1; sub(/^ *[0-9]+ /, ""); printf "%s%d because %s", (NR > 1 ? "; " : ""), n, $0 }')
  local noun=tests
  [ "$total" -eq 1 ] && noun=test
  echo "$total $noun skipped ($suites): $reasons"
}
