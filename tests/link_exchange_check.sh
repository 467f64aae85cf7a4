#!/usr/bin/env bash
# Checks that the byte layer (src/link) never names the exchange's state: it is told what it needs
# (the resends of a packet) and hands each good packet on, so the exchange can change without it.
# Usage: tests/link_exchange_check.sh SRC_DIR
set -euo pipefail
src=${1:?usage: link_exchange_check.sh SRC_DIR}
[ -d "$src/link" ] || { echo "no link folder under $src"; exit 1; }

# The state enum, its values, the channel's field holding it, and the header that declares them.
names='\bORT_[A-Z_]+\b|\bTransactionState\b|\bCurrentTransaction\b|\bResendsFor\b|exchange_state\.h'
if found=$(grep -rnE "$names" "$src/link"); then
  echo "$found"
  echo "link names the exchange's state: tell it what it needs instead"
  exit 1
fi
echo "link names nothing of the exchange's state"
