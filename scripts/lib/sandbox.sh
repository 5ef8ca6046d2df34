# Shared by scripts/demo and bench/upload (sourced, not run): a sandbox build
# whose fixed paths live under build/sandbox/root and whose API port is that of
# the network-server stand-in it starts.

sandbox_dir="$PWD/build/sandbox"
sandbox_root="$sandbox_dir/root"
sandbox_server_pid=""

# sandbox_configure PORT: configures (or reconfigures) the sandbox build.
sandbox_configure() {
  cmake -S . -B "$sandbox_dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
    -DGATEWAY_ROOT="$sandbox_root" -DGW_API_PORT="$1" >"$sandbox_dir.configure.log" 2>&1 || {
    cat "$sandbox_dir.configure.log" >&2
    return 1
  }
}

# sandbox_setting NAME: the value of the build-time setting NAME in the
# sandbox build's cache.
sandbox_setting() {
  sed -n "s/^$1:[A-Z]*=//p" "$sandbox_dir/CMakeCache.txt"
}

# sandbox_listen PORT USER PASSWORD [OPTIONS...]: starts the stand-in on
# PORT (0: a free one) and sets sandbox_port to the port it listens on;
# fails when it does not start (the reason is in its log).
sandbox_listen() {
  local port=$1 user=$2 password=$3
  shift 3
  local fifo="$sandbox_dir/port.fifo"
  rm -f "$fifo" && mkfifo "$fifo"
  printf '%s\n%s\n' "$user" "$password" |
    "$sandbox_dir/netserver-sim/netserver-sim" --port "$port" --credentials - "$@" \
      >"$fifo" 2>"$sandbox_dir/netserver.log" &
  sandbox_server_pid=$!
  read -r sandbox_port <"$fifo" || sandbox_port=""
  rm -f "$fifo"
  if [ -z "$sandbox_port" ]; then
    wait "$sandbox_server_pid" 2>/dev/null || true
    sandbox_server_pid=""
    return 1
  fi
}

# sandbox_start_server USER PASSWORD [OPTIONS...]: builds and starts the
# stand-in, then builds the programs for its port. The port is compiled into
# the programs, so the stand-in first tries the port of the last build: while
# that one is free, a second run reuses the build as it is. Otherwise it takes
# a free port and the programs are built again for it. Sets sandbox_port; the
# stand-in's request log is $sandbox_dir/netserver.log.
sandbox_start_server() {
  local user=$1 password=$2
  shift 2
  mkdir -p "$sandbox_dir"
  [ -f "$sandbox_dir/CMakeCache.txt" ] || sandbox_configure 8080
  cmake --build "$sandbox_dir" --target netserver-sim -j "$(nproc)" >/dev/null
  local built_port
  built_port=$(sandbox_setting GW_API_PORT)
  sandbox_listen "$built_port" "$user" "$password" "$@" || sandbox_listen 0 "$user" "$password" "$@" || {
    cat "$sandbox_dir/netserver.log" >&2
    echo "the network-server stand-in did not start" >&2
    return 1
  }
  [ "$sandbox_port" = "$built_port" ] || sandbox_configure "$sandbox_port"
  # The programs (with the stand-ins they link), which is what gets installed.
  cmake --build "$sandbox_dir" -j "$(nproc)" --target nodelist-upload station-id-sync \
    >"$sandbox_dir.build.log" 2>&1 || {
    tail -40 "$sandbox_dir.build.log" >&2
    return 1
  }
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
