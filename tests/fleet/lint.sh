# ansible-lint on the playbook and its role, offline, with its caches in a
# folder of the build (exit 77, skipped, when ansible-lint is not installed).
#   bash lint.sh ANSIBLE_DIR SCRATCH
set -euo pipefail
command -v ansible-lint >/dev/null || { echo "skipped: ansible-lint is not installed (scripts/install-deps)"; exit 77; }
rm -rf "$2" && mkdir -p "$2"
cd "$1"
HOME=$2 ANSIBLE_HOME=$2/ansible NO_COLOR=1 ansible-lint --offline --nocolor --strict provision.yml roles/gateway_provisioning inventory.example.yml
