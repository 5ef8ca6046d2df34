# Stores the gateway EUI with station-id-sync, when a place does not hold it.
#   sh -c "$(cat station_id_sync.sh)" sync PREFIX MODE
# MODE: run, or check (a dry run only: writes nothing). The dry run tells
# what would change; the plain run follows only then, so an unchanged gateway
# sees no write; --check then confirms that both places hold the EUI.
# Prints the programs' output and GW-* marker lines; always exits 0 (the
# statuses travel in the markers, and 255 stays ssh's own).
exec 2>&1
program=$1/bin/station-id-sync
mode=$2
if [ ! -x "$program" ]; then
  # Before the programs are installed: check mode, or this step run alone (--tags).
  echo "GW-SYNC-MISSING=$program"
  exit 0
fi

dry=$("$program" --dry-run)
echo "GW-SYNC-DRY-STATUS=$?"
printf '%s\n' "$dry"
eui=$(printf '%s\n' "$dry" | sed -n 's/^mac = \([0-9A-F]\{16\}\)$/\1/p')
echo "GW-EUI=$eui"
echo "GW-SYNC-WOULD-CHANGE=$(printf '%s\n' "$dry" | grep -c ': would change$')"
if [ "$mode" = run ] && [ -n "$eui" ]; then
  if printf '%s\n' "$dry" | grep -q ': would change$'; then
    "$program"
    echo "GW-SYNC-RUN-STATUS=$?"
  fi
  "$program" --check
  echo "GW-SYNC-CHECK-STATUS=$?"
fi
exit 0
