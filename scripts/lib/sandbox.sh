# Shared by scripts/demo and bench/upload (sourced, not run): a sandbox build
# whose fixed paths live under build/sandbox/root, and a network-server
# stand-in on a free loopback port that nodelist-upload reaches with --server
# (the build keeps its default port, so a new port needs no rebuild).

sandbox_dir="$PWD/build/sandbox"
sandbox_root="$sandbox_dir/root"
sandbox_server_pid=""

# sandbox_configure: configures the sandbox build.
sandbox_configure() {
  cmake -S . -B "$sandbox_dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
    -DGATEWAY_ROOT="$sandbox_root" >"$sandbox_dir.configure.log" 2>&1 || {
    cat "$sandbox_dir.configure.log" >&2
    return 1
  }
}

# sandbox_setting NAME: the value of the build-time setting NAME in the
# sandbox build's cache.
sandbox_setting() {
  sed -n "s/^$1:[A-Z]*=//p" "$sandbox_dir/CMakeCache.txt"
}

# sandbox_start_server USER PASSWORD [OPTIONS...]: builds the sandbox and
# starts the stand-in on a free loopback port. Sets sandbox_port and
# sandbox_url (for --server); the stand-in's request log is
# $sandbox_dir/netserver.log.
sandbox_start_server() {
  local user=$1 password=$2
  shift 2
  mkdir -p "$sandbox_dir"
  # A sandbox made when the port was built in is made afresh.
  if [ -f "$sandbox_dir/CMakeCache.txt" ] && [ "$(sandbox_setting GW_API_PORT)" != 8080 ]; then
    rm -f "$sandbox_dir/CMakeCache.txt"
  fi
  [ -f "$sandbox_dir/CMakeCache.txt" ] || sandbox_configure
  cmake --build "$sandbox_dir" -j "$(nproc)" >"$sandbox_dir.build.log" 2>&1 || {
    tail -40 "$sandbox_dir.build.log" >&2
    return 1
  }
  local fifo="$sandbox_dir/port.fifo"
  rm -f "$fifo" && mkfifo "$fifo"
  printf '%s\n%s\n' "$user" "$password" |
    "$sandbox_dir/netserver-sim/netserver-sim" --port 0 --credentials - "$@" \
      >"$fifo" 2>"$sandbox_dir/netserver.log" &
  sandbox_server_pid=$!
  read -r sandbox_port <"$fifo"
  rm -f "$fifo"
  [ -n "$sandbox_port" ] || { echo "the network-server stand-in did not start" >&2; return 1; }
  sandbox_url="http://127.0.0.1:$sandbox_port"
  mkdir -p "$sandbox_root/opt/lora/etc" "$sandbox_root/tmp"
  printf 'LORA_LRNTS_USERNAME=%s\nLORA_LRNTS_PASSWORD="%s"\n' "$user" "$password" \
    >"$sandbox_root/opt/lora/etc/settings"
  chmod 600 "$sandbox_root/opt/lora/etc/settings"
}

sandbox_stop_server() {
  if [ -n "$sandbox_server_pid" ]; then
    kill "$sandbox_server_pid" 2>/dev/null || true
    wait "$sandbox_server_pid" 2>/dev/null || true
    sandbox_server_pid=""
  fi
}

# curl_config USER PASSWORD: a curl configuration text with the credentials in
# curl's quoted form, for `curl -K -` (credentials never go on a command line).
curl_config() {
  local credentials="$1:$2"
  credentials=${credentials//\\/\\\\}
  credentials=${credentials//\"/\\\"}
  printf 'user = "%s"\n' "$credentials"
}

# sandbox_get PATH USER PASSWORD: what the stand-in has stored, as JSON.
sandbox_get() {
  curl_config "$2" "$3" | curl -sS --digest -K - "http://127.0.0.1:$sandbox_port$1"
}

# sandbox_install: installs the sandbox build into $sandbox_dir/install.
sandbox_install() {
  cmake --install "$sandbox_dir" --prefix "$sandbox_dir/install" >/dev/null
}
