"""The role's reading of its gateway scripts' output (filter_plugins/
gateway_output.py): outcomes, result files and hex, case by case."""

import importlib.util
import os
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "gateway_output",
    os.path.join(here, "..", "..", "ansible", "roles", "gateway_provisioning", "filter_plugins", "gateway_output.py"))
out = importlib.util.module_from_spec(spec)
spec.loader.exec_module(out)

INSTALLED = {"stdout": "GW-INSTALL-CHANGED=0\nGW-INSTALL-STATUS=0\n"}
SYNCED = {"stdout": "GW-SYNC-DRY-STATUS=0\nmac = 0A4C00FFFE000001\nGW-EUI=0A4C00FFFE000001\nGW-SYNC-CHECK-STATUS=0\n"}
UPLOADED = {"stdout": "GW-UPLOAD-STATUS=0\n"}


class Outcome(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("all steps ran", [INSTALLED, SYNCED, UPLOADED], False, "ok"),
            ("steps left out by tags", [INSTALLED, None, None], False, "ok"),
            ("markers under a terminal", [{"stdout": "GW-INSTALL-STATUS=0\r\n"}], False, "ok"),
            ("unreachable at the upload", [INSTALLED, SYNCED, {"unreachable": True}], False, "unreachable"),
            ("unreachable at once", [{"unreachable": True, "msg": "refused"}, None, None], False, "unreachable"),
            ("install refused", [{"stdout": "GW-INSTALL-ERROR=cannot make x\nGW-INSTALL-STATUS=1\n"}], False,
             "install failed: cannot make x"),
            ("no status: the script did not finish", [{"stdout": "partial"}], False,
             "install failed: no status from the gateway"),
            ("a wrong setting", [{"failed": True, "msg": "gateway_package must name the package"}], False,
             "install failed: gateway_package must name the package"),
            ("no EUI", [INSTALLED, {"stdout": "GW-SYNC-DRY-STATUS=0\nGW-EUI=\n"}], False,
             "sync failed: station-id-sync --dry-run derived no EUI"),
            ("EUI not stored", [INSTALLED, {"stdout": "GW-SYNC-DRY-STATUS=0\nGW-EUI=AB\nGW-SYNC-CHECK-STATUS=1\n"}],
             False, "sync failed: station-id-sync --check finds the EUI not stored"),
            ("check mode runs no --check", [INSTALLED, {"stdout": "GW-SYNC-DRY-STATUS=0\nGW-EUI=AB\n"}], True, "ok"),
            ("not installed yet, check mode", [INSTALLED, {"stdout": "GW-SYNC-MISSING=/opt/lora/bin/x\n"},
                                               {"stdout": "GW-UPLOAD-MISSING=/opt/lora/bin/y\n"}], True, "ok"),
            ("not installed, a run", [None, {"stdout": "GW-SYNC-MISSING=/opt/lora/bin/x\n"}], False,
             "sync failed: station-id-sync is not installed"),
            ("a line failed", [INSTALLED, SYNCED, {"stdout": "GW-UPLOAD-STATUS=255\n"}], False,
             "upload failed: nodelist-upload exited with 255"),
            ("upload skipped", [INSTALLED, SYNCED, {"skipped": True}], False, "ok"),
        ]
        for name, results, check_mode, expected in cases:
            with self.subTest(name):
                self.assertEqual(out.gateway_outcome(results, check_mode), expected)


class ResultFiles(unittest.TestCase):
    def test_bytes_come_back_as_they_were(self):
        data = b"OTAA,70B3\r\nABP,\xff\xfe26\n"
        dump = data.hex()
        self.assertEqual(out.gateway_hex(out.gateway_unhex(dump)), dump)
        self.assertEqual(out.gateway_hex(["a", "b"]), b"a\nb\n".hex())

    def test_names_and_folders(self):
        upload = {"stdout": "GW-UPLOAD-STATUS=255\nGW-FILE-REPORT=7b7d\nGW-FILE-FAILED=41\n"}
        hostvars = {
            "gw1": {"gateway_upload": upload, "gateway_node_list": "/lists/site.csv"},
            "gw2": {"gateway_upload": upload, "gateway_node_list": "/lists/nodes", "gateway_results_dir": "/own"},
            "gw3": {"gateway_upload": {"unreachable": True}},
            "gw4": {},
        }
        self.assertEqual(out.gateway_result_files(hostvars, ["gw1", "gw2", "gw3", "gw4"], "/r"), {
            "/r/gw1/report.jsonl": "7b7d", "/r/gw1/failed.csv": "41",
            "/own/gw2/report.jsonl": "7b7d", "/own/gw2/failed.txt": "41",
        })
        self.assertIn("/r/gw1/check-report.jsonl", out.gateway_result_files(hostvars, ["gw1"], "/r", True))

    def test_summary_counts_from_the_report(self):
        report = '{"line":1,"outcome":"registered"}\n{"summary":{"lines":2,"registered":1,"failed":1,"not_tried":0}}\n'
        upload = {"stdout": "GW-UPLOAD-STATUS=255\nGW-FILE-REPORT=" + out.gateway_hex(report) + "\n"}
        hostvars = {"gw1": {"gateway_install": INSTALLED, "gateway_sync": SYNCED, "gateway_upload": upload},
                    "gw2": {"gateway_install": {"unreachable": True}}}
        rows = [row.split() for row in out.gateway_summary(hostvars, ["gw1", "gw2"])]
        self.assertEqual(rows[1], ["gw1", "upload", "failed", "0A4C00FFFE000001", "1", "1", "0"])
        self.assertEqual(rows[2], ["gw2", "unreachable", "-", "-", "-", "-"])
        self.assertEqual(out.gateway_not_completed(hostvars, ["gw1", "gw2"]), ["gw1", "gw2"])

    def test_fleet_reads_each_gateway_once(self):
        # Every read of Ansible's hostvars works out all of a gateway's
        # variables: the summary of a large fleet must not read them again
        # for each of its parts.
        upload = {"stdout": "GW-UPLOAD-STATUS=255\nGW-FILE-FAILED=41\n"}
        gateways = {"gw1": {"gateway_install": INSTALLED, "gateway_sync": SYNCED, "gateway_upload": upload,
                            "gateway_node_list": "/l/a.csv", "ansible_host": "10.0.0.1"},
                    "gw2": {"gateway_install": INSTALLED, "gateway_sync": SYNCED, "gateway_upload": UPLOADED}}
        reads = []

        class HostVars(dict):
            def __getitem__(self, name):
                reads.append(name)
                return dict.__getitem__(self, name)

        fleet = out.gateway_fleet(HostVars(gateways), ["gw1", "gw2"], "/r")
        self.assertEqual(reads, ["gw1", "gw2"])
        self.assertEqual(fleet["files"], {"/r/gw1/failed.csv": "41"})
        self.assertEqual(fleet["not_completed"], ["gw1"])
        self.assertEqual([row.split()[:3] for row in fleet["lines"][1:]],
                         [["gw1", "upload", "failed"], ["gw2", "ok", "0A4C00FFFE000001"]])


if __name__ == "__main__":
    sys.exit(unittest.main())
