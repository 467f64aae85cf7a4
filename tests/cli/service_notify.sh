#!/bin/bash
# `run` under systemd's notify protocol, against two simulated lines (tests/cli/service_notify.py
# plays systemd).
. "$(dirname "$0")/helpers.bash"

start_sim 1 --seconds 80
port_a=$SIM_PORT
start_sim 2 --seconds 80
port_b=$SIM_PORT
python3 "$(dirname "$0")/service_notify.py" "$QV" "$WORK" "$port_a" "$port_b" || fail "service notify"
