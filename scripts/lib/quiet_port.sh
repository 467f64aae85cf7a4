# quiet_port: sets QUIET_PORT to a loopback port that nothing listens on now and that this shell holds
# until it ends. The port is below the range the kernel hands out by itself (to connecting clients and
# to servers on port 0), so no passing connection takes it; and every script that takes a port here
# holds a lock on it (a file under /tmp/quorvane-test-ports, locked for as long as the shell and what
# it started live), so no other test takes it while this one's server is down between two starts.
# Call it as it is, not in $(...): a subshell's lock would end with the subshell.
quiet_port() {
  local locks=/tmp/quorvane-test-ports low port fd
  mkdir -p -m 1777 "$locks"
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  while :; do
    if [ "$low" -le 12000 ]; then
      # Where the kernel hands out nearly every port: one it picks.
      port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    else
      port=$((10000 + RANDOM % (low - 10000)))
    fi
    exec {fd}>>"$locks/$port" || return 1
    if flock -n "$fd" && ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      QUIET_PORT=$port
      return 0
    fi
    exec {fd}>&-
  done
}
