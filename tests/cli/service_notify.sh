#!/bin/bash
# `run` under systemd's notify protocol, against two simulated lines (tests/cli/service_notify.py
# plays systemd, and checks that line A goes through both reloads untouched).
. "$(dirname "$0")/helpers.bash"

# Line A's simulator says every master that connects (-v), and its request count when it ends.
start_sim 1 --seconds 80 -v
port_a=$SIM_PORT
sim_a_out=$SIM_OUT
sim_a_pid=$SIM_PID
start_sim 2 --seconds 80
port_b=$SIM_PORT
python3 "$(dirname "$0")/service_notify.py" "$QV" "$WORK" "$port_a" "$port_b" "$sim_a_out" "$sim_a_pid" ||
  fail "service notify"
