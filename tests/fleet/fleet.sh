# A simulated fleet of gateways for the provisioning playbook (sourced by the
# fleet test and bench/fleet, not run). Each gateway has network and mount
# namespaces of its own: an eth0 of its own MAC and address on a bridge of
# the controller's private network namespace, its own /opt/lora (settings,
# defaults, platform libraries), gateway table, network-server stand-in on
# 127.0.0.1:8080 and sshd, and no Python. The controller reaches them over the
# bridge with a key made here. Everything is started here and stopped by its
# pid (fleet_stop, on exit).
#
# The caller sets, before fleet_start:
#   FLEET_DIR          a fresh scratch folder (outside /opt, /tmp, /run, /mnt and /root,
#                      which each gateway covers)
#   FLEET_NETSERVER    the netserver-sim binary
#   FLEET_STAND_INS    the folder holding the platform libraries (the stage's lib/)
#   FLEET_PACKAGE      the programs' .tar.gz
#   FLEET_SETTINGS_FILE FLEET_DEFAULTS_FILE FLEET_FW_PRINTENV FLEET_FW_ENV_CONFIG
#   FLEET_SD_DIR FLEET_INTERNAL_DB_BASE FLEET_NODE_NAME   the build's fixed paths
# and calls fleet_enter_controller_namespace "$@" first of all.

fleet_library=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fleet_user=fleet
fleet_password='fl33t-s3cret-PW'
fleet_size=0
fleet_holders=()
fleet_sshds=()
fleet_servers=()

# fleet_enter_controller_namespace ARGS...: runs the calling script again in a
# network namespace of its own (the bridge and the gateways' links live
# there, never on the machine's network); returns once inside.
fleet_enter_controller_namespace() {
  if [ "${FLEET_CONTROLLER_NAMESPACE:-}" != 1 ]; then
    exec unshare --net -- env FLEET_CONTROLLER_NAMESPACE=1 bash "$0" "$@"
  fi
  ip link set lo up
}

# The hex of gateway I in 4 digits, its address, MACs and EUIs.
fleet_hex() { printf '%04X' "$1"; }
fleet_address() { echo "10.77.$(($1 / 200)).$(($1 % 200 + 1))"; }
fleet_mac() {
  local h
  h=$(fleet_hex "$1")
  echo "0a:4c:00:00:${h:0:2}:${h:2:2}"
}
fleet_boot_mac() {
  local h
  h=$(fleet_hex "$1")
  echo "0a:4c:01:00:${h:0:2}:${h:2:2}"
}
# Every third gateway has a boot-loader environment, whose address wins.
fleet_has_boot_env() { [ $(($1 % 3)) -eq 0 ]; }
fleet_eui() {
  local mac
  if fleet_has_boot_env "$1"; then mac=$(fleet_boot_mac "$1"); else mac=$(fleet_mac "$1"); fi
  mac=${mac//:/}
  mac=${mac^^}
  echo "${mac:0:6}FFFE${mac:6:6}"
}
fleet_table() {
  local base=$FLEET_INTERNAL_DB_BASE
  [ $(($1 % 2)) -eq 1 ] && base=$FLEET_SD_DIR
  echo "${base}Mnesia.$FLEET_NODE_NAME/gateways.DCD"
}
fleet_node_list() { echo "$FLEET_DIR/lists/gw$1.csv"; }

# fleet_in I COMMAND...: runs COMMAND in gateway I's namespaces.
fleet_in() {
  local i=$1
  shift
  nsenter -t "${fleet_holders[$i]}" -m -n "$@"
}

# fleet_ssh I COMMAND: runs COMMAND on gateway I over ssh, as the controller does.
fleet_ssh() {
  ssh -F /dev/null "${fleet_ssh_options[@]}" -o ControlMaster=no "root@$(fleet_address "$1")" "$2"
}

# fleet_devices I: the DevAddrs and DevEUIs stored on gateway I's server, one a line.
fleet_devices() {
  local path
  for path in /api/nodes /api/devices; do
    printf 'user = "%s:%s"\n' "$fleet_user" "$fleet_password" |
      fleet_in "$1" curl -sS --fail --digest -K - "http://127.0.0.1:8080$path"
    echo
  done | { grep -oE '"(devaddr|deveui)":"[^"]*"' || true; } | cut -d'"' -f4
}

# fleet_wait DESCRIPTION COMMAND...: waits (up to 60 s) until COMMAND succeeds.
fleet_wait() {
  local what=$1 tries=0
  shift
  until "$@" >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ $tries -gt 600 ]; then
      echo "fleet: $what did not happen within 60 s" >&2
      return 1
    fi
    sleep 0.1
  done
}

fleet_in_own_namespaces() {
  [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ] &&
    [ "$(readlink "/proc/$1/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ]
}

fleet_sshd_listening() {
  [ -n "$(fleet_in "$1" ss -Htln 'sport = :22')" ]
}

# fleet_write_node_list I: gateway I's devices (3 ABP, 2 OTAA, distinct per gateway).
fleet_write_node_list() {
  local h
  h=$(fleet_hex "$1")
  {
    printf 'ABP,26%s01,class-a,port=1,2B7E151628AED2A6ABF7158809CF4F3C,3C4FCF098815F7ABA6D2AE2816157E2B\n' "$h"
    printf 'ABP,26%s02,class-a,port=2,2B7E151628AED2A6ABF7158809CF4F3C,3C4FCF098815F7ABA6D2AE2816157E2B\n' "$h"
    printf 'ABP,26%s03,class-b,port=3,2B7E151628AED2A6ABF7158809CF4F3C,3C4FCF098815F7ABA6D2AE2816157E2B\n' "$h"
    printf 'OTAA,70B3D57ED000%s,class-a,join=1,70B3D57ED0000000,2B7E151628AED2A6ABF7158809CF4F3C\n' "$h"
    printf 'OTAA,70B3D57ED001%s,class-c,join=2,-,2B7E151628AED2A6ABF7158809CF4F3C\n' "$h"
  } >"$(fleet_node_list "$1")"
}

# The keys a node list of gateway I should leave on its server.
fleet_expected_devices() {
  local h
  h=$(fleet_hex "$1")
  printf '%s\n' "26${h}01" "26${h}02" "26${h}03" "70B3D57ED000$h" "70B3D57ED001$h"
}

fleet_gateway_files() {
  local i=$1 files=$FLEET_DIR/gw$1/files
  mkdir -p "$files/lib" "$files/etc"
  cp -a "$FLEET_STAND_INS/." "$files/lib/"
  cp "$FLEET_NETSERVER" "$files/netserver-sim"
  cp "$FLEET_DIR/id_ed25519.pub" "$files/authorized_keys"
  ssh-keygen -q -t ed25519 -N '' -C "gw$i" -f "$files/host_key"
  echo "$(fleet_address "$i") $(cut -d' ' -f1,2 "$files/host_key.pub")" >>"$FLEET_DIR/known_hosts"
  {
    printf 'LORA_LRNTS_USERNAME=%s\nLORA_LRNTS_PASSWORD="%s"\n' "$fleet_user" "$fleet_password"
    [ $((i % 2)) -eq 1 ] && echo 'LORA_NS_DB_TO_SD=1'
  } >"$files/etc/settings"
  printf '# Gateway defaults\nLORA_LRWGW_ID=0000000000000000\nLORA_REGION=EU868\n' >"$files/etc/defaults"
  if fleet_has_boot_env "$i"; then
    printf '#!/bin/sh\necho bootdelay=1\necho ethaddr=%s\n' "$(fleet_boot_mac "$i")" >"$files/fw_printenv"
    echo "/dev/mtd1 0x0 0x10000 0x10000" >"$files/fw_env.config"
  fi
  cat >"$files/sshd_config" <<CONFIG
ListenAddress $(fleet_address "$i")
HostKey /run/fleet/host_key
AuthorizedKeysFile /run/fleet/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
PrintMotd no
PrintLastLog no
UseDNS no
MaxStartups 100:30:200
LogLevel ERROR
CONFIG
}

# fleet_host_vars I: more inventory variables of gateway I, one "name: value"
# a line (none here; a caller may define its own after sourcing this file).
fleet_host_vars() { :; }

# fleet_start N: starts N gateways (gw1 ... gwN) and writes the controller's
# inventory ($FLEET_DIR/inventory.yml), ansible.cfg and node lists.
fleet_start() {
  fleet_size=$1
  trap fleet_stop EXIT
  mkdir -p "$FLEET_DIR/lists" "$FLEET_DIR/results" "$FLEET_DIR/home" "$FLEET_DIR/cp"
  chmod 0700 "$FLEET_DIR/cp"
  ssh-keygen -q -t ed25519 -N '' -C controller -f "$FLEET_DIR/id_ed25519"
  : >"$FLEET_DIR/known_hosts"
  ip link add fleet0 type bridge
  ip addr add 10.77.255.254/16 dev fleet0
  ip link set fleet0 up

  local i pid fifo port
  for ((i = 1; i <= fleet_size; i++)); do
    fleet_gateway_files "$i"
    fleet_write_node_list "$i"
    unshare --net --mount --propagation private -- sleep infinity </dev/null >/dev/null 2>&1 &
    fleet_holders[$i]=$!
    fleet_wait "gw$i's namespaces" fleet_in_own_namespaces "${fleet_holders[$i]}"
    pid=${fleet_holders[$i]}
    ip link add "gw$i" type veth peer name eth0 netns "$pid"
    ip link set "gw$i" master fleet0 up
    fleet_in "$i" ip link set lo up
    fleet_in "$i" ip link set eth0 address "$(fleet_mac "$i")"
    fleet_in "$i" ip addr add "$(fleet_address "$i")/16" dev eth0
    fleet_in "$i" ip link set eth0 up
    fleet_in "$i" bash "$fleet_library/gateway_layout.sh" "$i" "$FLEET_DIR/gw$i/files"

    fifo=$FLEET_DIR/gw$i/port.fifo
    mkfifo "$fifo"
    printf '%s\n%s\n' "$fleet_user" "$fleet_password" |
      nsenter -t "$pid" -m -n /run/fleet/netserver-sim --port 8080 --credentials - \
        >"$fifo" 2>"$FLEET_DIR/gw$i/netserver.log" &
    fleet_servers[$i]=$!
    read -r port <"$fifo"
    rm -f "$fifo"
    [ "$port" = 8080 ] || { echo "fleet: gw$i's network server did not start" >&2; return 1; }
    # Started as simple commands, so that $! is the daemon itself (nsenter execs it).
    nsenter -t "$pid" -m -n /usr/sbin/sshd -D -e -f /run/fleet/sshd_config </dev/null >"$FLEET_DIR/gw$i/sshd.log" 2>&1 &
    fleet_sshds[$i]=$!
  done
  for ((i = 1; i <= fleet_size; i++)); do
    fleet_wait "gw$i's sshd listening" fleet_sshd_listening "$i"
  done

  fleet_ssh_options=(-o IdentityFile="$FLEET_DIR/id_ed25519" -o IdentitiesOnly=yes
    -o UserKnownHostsFile="$FLEET_DIR/known_hosts" -o GlobalKnownHostsFile=/dev/null
    -o StrictHostKeyChecking=yes -o BatchMode=yes -o ConnectTimeout=20)
  cat >"$FLEET_DIR/ansible.cfg" <<CONFIG
[defaults]
inventory = $FLEET_DIR/inventory.yml
local_tmp = $FLEET_DIR/home/tmp
retry_files_enabled = False
host_key_checking = True
timeout = 30
# As for any large fleet: host_vars and group_vars beside the inventory are
# read once, when the inventory is loaded, not again at each task of each
# gateway.
run_vars_plugins = start

[ssh_connection]
control_path_dir = $FLEET_DIR/cp
ssh_args = -F /dev/null ${fleet_ssh_options[*]} -o ControlMaster=auto -o ControlPersist=300s
CONFIG
  {
    echo "gateways:"
    echo "  vars:"
    echo "    ansible_user: root"
    echo "    gateway_package: $FLEET_PACKAGE"
    echo "    gateway_results_dir: $FLEET_DIR/results"
    echo "  hosts:"
    for ((i = 1; i <= fleet_size; i++)); do
      echo "    gw$i:"
      echo "      ansible_host: $(fleet_address "$i")"
      echo "      gateway_node_list: $(fleet_node_list "$i")"
      fleet_host_vars "$i" | sed 's/^/      /'
    done
  } >"$FLEET_DIR/inventory.yml"
}

# fleet_playbook ARGS...: ansible-playbook on the fleet, as an integrator runs it.
fleet_playbook() {
  HOME=$FLEET_DIR/home ANSIBLE_CONFIG=$FLEET_DIR/ansible.cfg ANSIBLE_FORCE_COLOR=0 ANSIBLE_NOCOLOR=1 \
    ansible-playbook "$fleet_library/../../ansible/provision.yml" "$@"
}

# fleet_stop_sshd I: stops gateway I's sshd (the gateway stays up).
fleet_stop_sshd() {
  local pid=${fleet_sshds[$1]:-}
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  fleet_sshds[$1]=""
}

# fleet_stop: stops the controller's ssh masters, then every gateway's sshd,
# network server and namespace holder, each by its pid.
fleet_stop() {
  local socket pid i
  for socket in "$FLEET_DIR"/cp/*; do
    [ -S "$socket" ] || continue
    pid=$(ssh -F /dev/null -o ControlPath="$socket" -O check placeholder 2>&1 | sed -n 's/^Master running (pid=\([0-9]*\)).*/\1/p')
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
  done
  for ((i = 1; i <= fleet_size; i++)); do
    fleet_stop_sshd "$i"
    for pid in "${fleet_servers[$i]:-}" "${fleet_holders[$i]:-}"; do
      [ -n "$pid" ] || continue
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
  done
  # The gateways' links went with their namespaces.
  [ "$fleet_size" -eq 0 ] || ip link del fleet0 2>/dev/null || true
  fleet_size=0
}
