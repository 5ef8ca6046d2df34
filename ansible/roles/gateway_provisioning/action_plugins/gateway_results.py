"""Action gateway_results: writes one gateway's results on the controller.

    gateway_results:
      dir: <folder on the controller>
      files: {<name>: <hex of the content>, ...}   (a None content is left out)

Runs in Ansible's own worker, with no module process and no connection to
the gateway. The folder is made with mode 0700; each file is written with
mode 0600 under a new name and renamed onto its place, so a reader sees the
old file or the new one. Changed when a file's bytes were not already there.
"""

import os
import tempfile

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase


def _write(path, data):
    """Replaces path by data (a new file renamed onto it); False when it
    already held data."""
    try:
        with open(path, "rb") as old:
            if old.read() == data:
                return False
    except FileNotFoundError:
        pass
    fd, temporary = tempfile.mkstemp(prefix=".new-", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "wb") as new:
            new.write(data)
            new.flush()
            os.fsync(new.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    return True


class ActionModule(ActionBase):
    """Writes the files given as hex into a folder on the controller."""

    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("dir", "files"))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        folder = self._task.args.get("dir")
        files = self._task.args.get("files") or {}
        if not folder or not isinstance(files, dict):
            raise AnsibleActionFail("gateway_results needs dir and a dict of files")
        written = []
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            for name, text in sorted(files.items()):
                if text is None:
                    continue
                if "/" in name or name in ("", ".", ".."):
                    raise AnsibleActionFail("gateway_results: %r is no file name" % name)
                if _write(os.path.join(folder, name), bytes.fromhex(text)):
                    written.append(name)
        except (OSError, ValueError) as error:
            raise AnsibleActionFail("gateway_results: %s" % error)
        result["changed"] = bool(written)
        result["written"] = written
        result["dir"] = folder
        return result
