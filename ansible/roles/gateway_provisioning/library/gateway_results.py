#!/usr/bin/python
"""The options of the gateway_results action (action_plugins/), for
Ansible's documentation and argument checks; the action itself runs on the
controller and never starts this module."""

DOCUMENTATION = r"""
module: gateway_results
short_description: Writes one gateway's results on the controller
description:
  - Writes files given as hex into a folder on the controller, each with mode 0600 under a new name renamed onto its
    place; makes the folder with mode 0700. Changed when a file's bytes were not already there.
options:
  dir:
    description: The folder on the controller.
    type: path
    required: true
  files:
    description: The files, as a mapping of file name to the hex of its content; a null content is left out.
    type: dict
    required: true
author: gateway provisioning maintainers
"""

if __name__ == "__main__":
    raise SystemExit("gateway_results runs as an action on the controller")
