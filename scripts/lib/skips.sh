# Shared by scripts/test and scripts/test-armhf (sourced, not run): runs the
# test suites through their workflow presets and counts the tests they
# skipped, with the reason each one printed, so that a run that skipped tests
# says so in its last line instead of ending in "100% tests passed".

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
# output shown as it comes; then every test that ctest reported as skipped is
# recorded for SUITE with its reason, from the tests' output in BUILD_DIR.
run_workflow() {
  local suite=$1 preset=$2 build_dir=$3
  local log="$GW_SKIPS_DIR/$suite.log"
  echo "== $preset"
  cmake --workflow --preset "$preset" 2>&1 | tee "$log"
  skips_record "$suite" "$log" "$build_dir/Testing/Temporary/LastTest.log"
}

# skips_record SUITE CTEST_OUTPUT LAST_TEST_LOG: the skipped tests are those
# ctest lists at its end under "The following tests did not run:"; the reason
# of each is in its output in LastTest.log: the line after gtest's
# "file:line: Skipped", else a line "SKIP: reason" (the scripts' tests, exit
# status 77), else the last line the test printed.
skips_record() {
  local suite=$1 output=$2 last_test_log=$3 names="$GW_SKIPS_DIR/$1.names"
  sed -n 's/^\t *[0-9]* - \(.*\) (\(Skipped\|Disabled\))$/\1/p' "$output" >"$names"
  # The list must hold every test that ctest marked skipped as it ran.
  local listed marked
  listed=$(wc -l <"$names")
  marked=$(grep -cE '\*\*\*(Skipped |Not Run \(Disabled\))' "$output" || true)
  if [ "$listed" -ne "$marked" ]; then
    echo "skips: ctest marked $marked tests of $suite skipped, but listed $listed of them" >&2
    return 1
  fi
  [ "$listed" -ne 0 ] || return 0
  if [ ! -f "$last_test_log" ]; then
    sed "s/.*/$suite\tno output of the test found/" "$names" >>"$GW_SKIPS_DIR/skipped"
    return 0
  fi
  awk -v suite="$suite" '
    NR == FNR { wanted[$0] = 1; next }
    /^[0-9]+\/[0-9]+ Testing: / {
      name = $0
      sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
      in_output = 0
      next
    }
    $0 == "Output:" && name != "" {
      getline  # the line of dashes
      in_output = 1
      reason = ""; skip_line = ""; last = ""; after_skipped = 0
      next
    }
    in_output && $0 == "<end of output>" {
      if (name in wanted) {
        if (reason == "") reason = skip_line
        if (reason == "") reason = last
        if (reason == "") reason = "no reason given"
        print suite "\t" reason
        delete wanted[name]
      }
      in_output = 0
      name = ""
      next
    }
    in_output {
      if (after_skipped && reason == "" && $0 !~ /^\[  SKIPPED \]/) reason = $0
      after_skipped = ($0 ~ /: Skipped$/)
      if (skip_line == "" && $0 ~ /^SKIP: /) skip_line = substr($0, 7)
      if ($0 != "" && $0 !~ /^(\[|Running main\(\) from |Note: Google Test filter)/) last = $0
    }
    END { for (n in wanted) print suite "\tno output of the test found" }
  ' "$names" "$last_test_log" >>"$GW_SKIPS_DIR/skipped"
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
