#!/usr/bin/python
"""The options of the gateway_results action (action_plugins/), for
Ansible's documentation and argument checks; the action itself runs on the
controller and never starts this module."""

DOCUMENTATION = r"""
module: gateway_results
short_description: Writes the fleet's results on the controller
description:
  - Writes files given as hex on the controller, each with mode 0600 under a new name renamed onto its place; makes a
    missing folder with mode 0700. Changed when a file's bytes were not already there.
options:
  files:
    description: The files, as a mapping of absolute path to the hex of the file's content.
    type: dict
    required: true
author: gateway provisioning maintainers
"""

if __name__ == "__main__":
    raise SystemExit("gateway_results runs as an action on the controller")
