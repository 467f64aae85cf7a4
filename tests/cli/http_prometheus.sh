#!/bin/bash
# /metrics of `run --http` is clean for `promtool check metrics`, and a real Prometheus (started here
# on a free loopback port with a 1 s scrape and its own storage) scrapes it: a query of the channel's
# exchange counter returns it rising.
. "$(dirname "$0")/helpers.bash"
command -v prometheus >/dev/null && command -v promtool >/dev/null ||
  fail "prometheus is not installed (scripts/deps installs it)"

start_sim 1,2
cat >"$WORK/metrics.ini" <<INI
[QUORVANE]
ScanRate = 250
RequestGap = 50

[channel:line-a]
port = tcp:127.0.0.1:$SIM_PORT
units = system, 1, 2

[tag:u1.word3]
channel = line-a
unit = 1
word = 3

[tag:u2.real20]
channel = line-a
unit = 2
type = real
word = 20

[tag:u1.recipe]
channel = line-a
unit = 1
type = iparlist
set1 = 1
set2 = 1
count = 4
INI
# Writes from the page need a token no other user can read; a bad --http is a usage error.
printf 'a-token-that-everyone-can-read\n' >"$WORK/token"
chmod 644 "$WORK/token"
{ cat "$WORK/metrics.ini"; printf '[http]\nwrites = yes\ntoken_file = %s\n' "$WORK/token"; } >"$WORK/open-token.ini"
expect_exit 1 "$WORK/open-token" "$QV" run --config "$WORK/open-token.ini" --json --seconds 5
expect_grep "token_file .* can be read by every user" "$WORK/open-token.err"
expect_exit 1 "$WORK/bad-listen" "$QV" run --config "$WORK/metrics.ini" --json --http 127.0.0.1:99999 --seconds 5
expect_grep "^quorvane: --http '127.0.0.1:99999' is not \[ADDRESS:\]PORT" "$WORK/bad-listen.err"

"$QV" run --config "$WORK/metrics.ini" --json --http 0 >"$WORK/run.out" 2>"$WORK/run.err" &
STARTED_PIDS+=("$!")
wait_for "grep -q 'http: serving' '$WORK/run.err'" 10 || { cat "$WORK/run.err" >&2; fail "run did not serve"; }
target=$(grep -o '127.0.0.1:[0-9]*' "$WORK/run.err" | head -1)
wait_for "curl -sf 'http://$target/metrics' | grep -q 'quorvane_tag_value{.*tag=\"u1.word3\"} 1003'" 15 ||
  fail "u1.word3 never showed in /metrics: $(curl -s "http://$target/metrics" | grep u1.word3)"

# The exposition passes promtool's lint (names, units, _total on counters, HELP and TYPE).
curl -sf "http://$target/metrics" >"$WORK/metrics.txt" || fail "no /metrics"
promtool check metrics <"$WORK/metrics.txt" >"$WORK/promtool.out" 2>&1 ||
  { cat "$WORK/promtool.out" >&2; fail "promtool check metrics found problems"; }
[ ! -s "$WORK/promtool.out" ] || { cat "$WORK/promtool.out" >&2; fail "promtool check metrics printed problems"; }
for name in quorvane_channel_exchanges_total quorvane_channel_line_up quorvane_channel_reconnects_total \
  quorvane_channel_response_time_seconds quorvane_driver_packets_sent_total quorvane_unit_on_line \
  quorvane_tag_quality process_start_time_seconds quorvane_build_info; do
  expect_grep "^# TYPE $name " "$WORK/metrics.txt"
done
[ "$(grep -c '^# TYPE quorvane_driver_' "$WORK/metrics.txt")" -eq 20 ] || fail "not 20 driver counters"
expect_grep '^quorvane_unit_on_line\{channel="line-a",unit="1"\} 1$' "$WORK/metrics.txt"
expect_grep '^quorvane_tag_quality\{channel="line-a",unit="1",tag="u1.word3",quality="good"\} 1$' "$WORK/metrics.txt"
# A parameter list is not a number: it has a quality but no value series.
if grep -q 'quorvane_tag_value{.*u1.recipe' "$WORK/metrics.txt"; then fail "a list tag has a value series"; fi

quiet_port || fail "no port to lock"
prom_port=$QUIET_PORT
mkdir -p "$WORK/prometheus"
cat >"$WORK/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: quorvane
    static_configs:
      - targets: ["$target"]
YML
prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/prometheus" \
  --web.listen-address="127.0.0.1:$prom_port" >"$WORK/prometheus.log" 2>&1 &
STARTED_PIDS+=("$!")
api="http://127.0.0.1:$prom_port/api/v1"

# value_of QUERY: the first sample's value of an instant query, or nothing.
value_of() {
  curl -sf --get "$api/query" --data-urlencode "query=$1" |
    python3 -c 'import json, sys; r = json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")'
}
query='quorvane_channel_exchanges_total{channel="line-a",job="quorvane"}'
wait_for "[ -n \"\$(value_of '$query' 2>/dev/null)\" ]" 30 ||
  { tail -20 "$WORK/prometheus.log" >&2; fail "Prometheus never had the exchange counter"; }
first=$(value_of "$query")
sleep 3
second=$(value_of "$query")
python3 -c "import sys; sys.exit(0 if float('$second') > float('$first') else 1)" ||
  fail "the exchange counter did not rise in Prometheus: $first then $second"
rate=$(value_of "rate(${query}[5s])")
python3 -c "import sys; sys.exit(0 if float('${rate:-0}') > 0 else 1)" || fail "its rate is not positive: '$rate'"
up=$(value_of 'up{job="quorvane"}')
[ "$up" = 1 ] || fail "the scrape target is not up: '$up'"
echo "ok: exchanges $first -> $second, rate $rate a second"
