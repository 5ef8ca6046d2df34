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
set --
# A package from before the report option registers without one.
"$program" --help | grep -q -- '--report' && set -- --report "$folder/report.jsonl"
[ "$format" = csv ] && set -- "$@" --csv
if [ "$mode" = run ]; then
  set -- --keep-going --failed "$folder/failed" "$@"
else
  set -- --check "$@"
fi
"$program" "$@" -- "$list"
echo "GW-UPLOAD-STATUS=$?"
for file in report failed; do
  path=$folder/$file
  [ "$file" = report ] && path=$folder/report.jsonl
  if [ -f "$path" ]; then
    printf 'GW-FILE-%s=' "$(echo "$file" | tr a-z A-Z)"
    od -An -v -tx1 "$path" | tr -d ' \n'
    echo
  fi
done
exit 0
