"""Action gateway_results: writes the fleet's results on the controller.

    gateway_results:
      files: {<absolute path>: <hex of the content>, ...}

Runs in Ansible's own worker, with no module process and no connection to
any host. A missing folder is made with mode 0700; each file is written with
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
    """Writes the files given as hex on the controller."""

    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("files",))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        files = self._task.args.get("files")
        if not isinstance(files, dict):
            raise AnsibleActionFail("gateway_results needs files: a mapping of paths to hex")
        written = []
        try:
            for path, text in sorted(files.items()):
                path = str(path)
                if not os.path.isabs(path) or ".." in path.split("/"):
                    raise AnsibleActionFail("gateway_results: %r is not an absolute path" % path)
                os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
                if _write(path, bytes.fromhex(str(text))):
                    written.append(path)
        except (OSError, ValueError) as error:
            raise AnsibleActionFail("gateway_results: %s" % error)
        result["changed"] = bool(written)
        result["written"] = written
        return result
