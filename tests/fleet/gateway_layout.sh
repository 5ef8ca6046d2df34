# Lays out one simulated gateway inside its own mount namespace (run through
# nsenter by fleet.sh, as root):
#   bash gateway_layout.sh INDEX FILES
# FILES holds what the gateway gets: sshd_config, host_key, authorized_keys,
# netserver-sim, lib/ (the platform's libraries), etc/ (settings, defaults),
# and optionally fw_printenv and fw_env.config. Everything the gateway writes
# lands on tmpfs of its own; the machine's /etc and /usr/bin are overlaid, and
# Python is removed from this gateway's /usr/bin.
# FLEET_* variables (fleet.sh) give the build's fixed paths.
set -euo pipefail
index=$1
files=$2

mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/sshd /run/fleet
cp -a "$files/." /run/fleet/

for dir in /opt /root /var/log /mnt; do
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
done
mount -t tmpfs -o mode=1777 tmpfs /tmp
chmod 0700 /root
for dir in /etc /usr/bin; do
  layer=/run/fleet/overlay${dir//\//-}
  mkdir -p "$layer/upper" "$layer/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
done
# No Python on this gateway: only a POSIX shell and sshd.
rm -f /usr/bin/python*

etc=$(dirname "$FLEET_SETTINGS_FILE")
mkdir -p "$etc" "$(dirname "$etc")/lib"
cp -a /run/fleet/lib/. "$(dirname "$etc")/lib/"
install -m 0600 /run/fleet/etc/settings "$FLEET_SETTINGS_FILE"
install -m 0644 /run/fleet/etc/defaults "$FLEET_DEFAULTS_FILE"
if [ -f /run/fleet/fw_printenv ]; then
  install -m 0755 /run/fleet/fw_printenv "$FLEET_FW_PRINTENV"
  install -m 0644 /run/fleet/fw_env.config "$FLEET_FW_ENV_CONFIG"
fi
# The network server's gateway table: on the storage card for odd gateways.
if [ $((index % 2)) -eq 1 ]; then
  base=$FLEET_SD_DIR
else
  base=$FLEET_INTERNAL_DB_BASE
fi
mkdir -p "${base}Mnesia.$FLEET_NODE_NAME"
head -c 256 /dev/zero | tr '\0' '\252' >"${base}Mnesia.$FLEET_NODE_NAME/gateways.DCD"
