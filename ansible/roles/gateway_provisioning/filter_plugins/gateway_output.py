"""Filters that read what the role's gateway scripts print.

The scripts run under raw and script, without Python on the gateway, and
report through marker lines (GW-NAME=VALUE); files come back as hex.
"""

import json
import os


def gateway_markers(stdout):
    """The GW-NAME=VALUE lines of a script's output, as {NAME: VALUE}.

    A name given twice keeps its last value; GW-INSTALL-FILE lines are
    collected into a list under INSTALL-FILES.
    """
    markers = {}
    files = []
    for line in (stdout or "").splitlines():
        line = line.rstrip("\r")
        if not line.startswith("GW-") or "=" not in line:
            continue
        name, value = line[3:].split("=", 1)
        if name == "INSTALL-FILE":
            files.append(value)
        else:
            markers[name] = value
    markers["INSTALL-FILES"] = files
    return markers


def gateway_unhex(text):
    """The bytes a hex dump stands for, as text (undecodable bytes kept as
    surrogates, which Ansible writes back as the same bytes)."""
    return bytes.fromhex(text or "").decode("utf-8", "surrogateescape")


def _report_summary(report):
    """The summary object of a JSON Lines report, or None."""
    for line in reversed(report.splitlines()):
        line = line.strip()
        if not line:
            continue
        try:
            record = json.loads(line)
        except ValueError:
            return None
        if isinstance(record, dict) and isinstance(record.get("summary"), dict):
            return record["summary"]
        return None
    return None


def _ran(result):
    """The registered result of a step that ran (None when the step was left
    out, by its tags, or skipped)."""
    if not result or result.get("skipped"):
        return None
    return result


def _step_failure(step, markers, check_mode):
    """Why a step that ran failed, or None."""
    if step == "install":
        if markers.get("INSTALL-STATUS") != "0":
            return "install failed: " + markers.get("INSTALL-ERROR", "no status from the gateway")
    elif step == "sync":
        if markers.get("SYNC-MISSING"):
            return None if check_mode else "sync failed: station-id-sync is not installed"
        if markers.get("SYNC-DRY-STATUS") != "0" or not markers.get("EUI"):
            return "sync failed: station-id-sync --dry-run derived no EUI"
        if not check_mode and markers.get("SYNC-CHECK-STATUS") != "0":
            return "sync failed: station-id-sync --check finds the EUI not stored"
    elif markers.get("UPLOAD-MISSING"):
        return None if check_mode else "upload failed: nodelist-upload is not installed"
    elif markers.get("UPLOAD-STATUS") != "0":
        return "upload failed: nodelist-upload exited with " + markers.get("UPLOAD-STATUS", "no status")
    return None


def gateway_outcome(results, check_mode=False):
    """What happened on one gateway, from its registered results [install,
    sync, upload] (None or {} where a step did not run): "ok",
    "unreachable", or "<step> failed: <why>". In check mode, a program that
    is not installed yet is no failure."""
    results = (list(results) + [None, None, None])[:3]
    for result in results:
        if result and result.get("unreachable"):
            return "unreachable"
    for step, result in zip(("install", "sync", "upload"), results):
        result = _ran(result)
        if result is None:
            continue
        if result.get("failed") and "stdout" not in result:
            return "%s failed: %s" % (step, result.get("msg", "no output"))
        failure = _step_failure(step, gateway_markers(result.get("stdout", "")), check_mode)
        if failure:
            return failure
    return "ok"


def gateway_summary(hostvars, hosts, check_mode=False):
    """One row per gateway: gateway, result, EUI, devices registered, lines
    failed, not tried. Counts come from the report's summary ("-" where
    there is none)."""
    rows = [("gateway", "result", "EUI", "registered", "failed", "not tried")]
    for name in hosts:
        host = hostvars[name]
        results = [host.get("gateway_" + step) for step in ("install", "sync", "upload")]
        outcome = gateway_outcome(results, check_mode)
        sync = gateway_markers((results[1] or {}).get("stdout", ""))
        upload = gateway_markers((results[2] or {}).get("stdout", ""))
        summary = _report_summary(gateway_unhex(upload.get("FILE-REPORT", ""))) or {}
        rows.append((
            name,
            outcome.split(":", 1)[0],
            sync.get("EUI") or "-",
            str(summary.get("registered", "-")),
            str(summary.get("failed", "-")),
            str(summary.get("not_tried", "-")),
        ))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip() for row in rows]


def gateway_hex(text):
    """The hex of text's bytes (as gateway_unhex takes them back); a list is
    taken as lines, each ended by a line feed."""
    if isinstance(text, (list, tuple)):
        text = "".join("%s\n" % line for line in text)
    return (text or "").encode("utf-8", "surrogateescape").hex()


def gateway_result_files(hostvars, hosts, results_dir, check_mode=False):
    """{path on the controller: hex} of every gateway's report and failed
    lines: <gateway_results_dir>/<gateway>/report.jsonl (check-report.jsonl
    in check mode) and failed<the node list's extension, or .txt>. The
    gateway's own gateway_results_dir wins over results_dir."""
    files = {}
    for name in hosts:
        host = hostvars[name]
        upload = host.get("gateway_upload")
        if not upload or upload.get("skipped") or upload.get("unreachable"):
            continue
        markers = gateway_markers(upload.get("stdout", ""))
        folder = "%s/%s" % (host.get("gateway_results_dir", results_dir), name)
        extension = os.path.splitext(str(host.get("gateway_node_list", "")))[1] or ".txt"
        if "FILE-REPORT" in markers:
            files[folder + ("/check-report.jsonl" if check_mode else "/report.jsonl")] = markers["FILE-REPORT"]
        if "FILE-FAILED" in markers:
            files[folder + "/failed" + extension] = markers["FILE-FAILED"]
    return files


def gateway_not_completed(hostvars, hosts, check_mode=False):
    """The gateways among hosts whose outcome is not "ok"."""
    return [
        name for name in hosts
        if gateway_outcome([hostvars[name].get("gateway_" + step) for step in ("install", "sync", "upload")],
                           check_mode) != "ok"
    ]


_FLEET_VARIABLES = ("gateway_install", "gateway_sync", "gateway_upload", "gateway_results_dir", "gateway_node_list")


def gateway_fleet(hostvars, hosts, results_dir, check_mode=False):
    """What the summary needs of the whole fleet, with each gateway's
    variables read once (every read of hostvars works out all of that
    gateway's variables): {"lines": the table (gateway_summary),
    "files": the result files (gateway_result_files), "not_completed": the
    gateways whose outcome is not "ok" (gateway_not_completed)}."""
    fleet = {}
    for name in hosts:
        host = hostvars[name]
        fleet[name] = {key: host[key] for key in _FLEET_VARIABLES if key in host}
    return {
        "lines": gateway_summary(fleet, hosts, check_mode),
        "files": gateway_result_files(fleet, hosts, results_dir, check_mode),
        "not_completed": gateway_not_completed(fleet, hosts, check_mode),
    }


class FilterModule:
    """The role's filters."""

    def filters(self):
        return {
            "gateway_markers": gateway_markers,
            "gateway_unhex": gateway_unhex,
            "gateway_hex": gateway_hex,
            "gateway_outcome": gateway_outcome,
            "gateway_fleet": gateway_fleet,
        }
