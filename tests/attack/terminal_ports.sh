#!/bin/bash
# A terminal named as a port is left as it was found, and a session's controlling terminal is
# refused (tests/attack/terminal_ports.py, on pseudo-terminals made for it).
. "$(dirname "$0")/../cli/helpers.bash"
python3 "$(dirname "$0")/terminal_ports.py" "$QV" "$WORK"
