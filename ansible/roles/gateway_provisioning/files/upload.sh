# Registers the gateway's node list with nodelist-upload.
#   sh -c "$(cat upload.sh)" upload LIST PREFIX FORMAT MODE
# LIST: the node list, in a folder of its own (the controller's temporary
# folder on the gateway). FORMAT: lines or csv. MODE: run (--keep-going, the
# failed lines and the report beside LIST), or check (--check and the report;
# nothing is sent).
# Prints the program's messages, its status and the report and failed lines
# as hex (GW-FILE-REPORT=, GW-FILE-FAILED=: byte for byte, whatever the
# terminal does to text), and always exits 0: nodelist-upload's own 255 for a
# failed line must not read as ssh's failure.
exec 2>&1
list=$1 prefix=$2 format=$3 mode=$4
folder=${list%/*}
program=$prefix/bin/nodelist-upload
if [ ! -x "$program" ]; then
  # Before the programs are installed: check mode, or this step run alone (--tags).
  echo "GW-UPLOAD-MISSING=$program"
  exit 0
fi
set -- --report "$folder/report.jsonl"
[ "$format" = csv ] && set -- "$@" --csv
if [ "$mode" = run ]; then
  set -- --keep-going --failed "$folder/failed" "$@"
else
  set -- --check "$@"
fi
"$program" "$@" -- "$list"
echo "GW-UPLOAD-STATUS=$?"
# emit NAME FILE: FILE's bytes as hex, on one GW-FILE-NAME= line.
emit() {
  [ -f "$2" ] || return 0
  printf 'GW-FILE-%s=' "$1"
  od -An -v -tx1 "$2" | tr -d ' \n'
  echo
}
emit REPORT "$folder/report.jsonl"
emit FAILED "$folder/failed"
exit 0
