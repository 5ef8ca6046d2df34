"""Filters that read what the role's gateway scripts print.

The scripts run under raw and script, without Python on the gateway, and
report through marker lines (GW-NAME=VALUE); files come back as hex.
"""

import json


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


def gateway_outcome(results, check_mode=False):
    """What happened on one gateway, from its registered results [install,
    sync, upload] (None or {} where a step did not run): "ok",
    "unreachable", or "<step> failed: <why>"."""
    install, sync, upload = (list(results) + [None, None, None])[:3]
    for result in (install, sync, upload):
        if result and result.get("unreachable"):
            return "unreachable"
    if not install or install.get("skipped"):
        return "not run"
    markers = gateway_markers(install.get("stdout", ""))
    if markers.get("INSTALL-STATUS") != "0":
        return "install failed: " + markers.get("INSTALL-ERROR", "no status from the gateway")
    if not sync or sync.get("skipped"):
        return "sync not run"
    markers = gateway_markers(sync.get("stdout", ""))
    if markers.get("SYNC-DRY-STATUS") != "0" or not markers.get("EUI"):
        return "sync failed: station-id-sync --dry-run derived no EUI"
    if not check_mode and markers.get("SYNC-CHECK-STATUS") != "0":
        return "sync failed: station-id-sync --check finds the EUI not stored"
    if upload and not upload.get("skipped"):
        status = gateway_markers(upload.get("stdout", "")).get("UPLOAD-STATUS")
        if status != "0":
            return "upload failed: nodelist-upload exited with " + (status or "no status")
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


class FilterModule:
    """The role's filters."""

    def filters(self):
        return {
            "gateway_markers": gateway_markers,
            "gateway_unhex": gateway_unhex,
            "gateway_outcome": gateway_outcome,
            "gateway_summary": gateway_summary,
        }
