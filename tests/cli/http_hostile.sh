#!/bin/bash
# Hostile HTTP clients against `run --http` (tests/cli/http_attack.py: slow heads, huge heads and
# bodies, thousands of connections, event streams never read, paths with "..") do not slow the
# polling (reads completed a second, from the run's own JSON lines, within noise of before) and do not
# grow its memory without bound; the page is served again once they have gone.
. "$(dirname "$0")/helpers.bash"

start_sim 1,2 --answer-delay 2
{
  printf '[QUORVANE]\nScanRate = 50\nRequestGap = 0\nCacheLiveTime = 1\n\n'
  printf '[channel:line]\nport = tcp:127.0.0.1:%s\nunits = system, 1, 2\n\n' "$SIM_PORT"
  for word in 1 2 3 4 5 6 7 8; do printf '[tag:w%d]\nchannel = line\nunit = 1\nword = %d\n\n' "$word" "$word"; done
} >"$WORK/hostile.ini"
# Under ASan the process also holds the blocks it freed, up to 256 MB by default, before it uses
# them again, and so grows with what the attack makes it allocate whatever it keeps: its quarantine
# is bounded here, so that the process's size says what the gateway holds.
if ldd "$QV" | grep -q libasan; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"
fi
"$QV" run --config "$WORK/hostile.ini" --json --http 0 >"$WORK/run.out" 2>"$WORK/run.err" &
run=$!
STARTED_PIDS+=("$run")
wait_for "grep -q 'http: serving' '$WORK/run.err'" 10 || { cat "$WORK/run.err" >&2; fail "run did not serve"; }
port=$(grep -o '127.0.0.1:[0-9]*' "$WORK/run.err" | head -1 | cut -d: -f2)
wait_for "grep -q '\"tag\":\"w8\",\"value\":\"1008\",\"quality\":\"good\"' '$WORK/run.out'" 15 || fail "w8 never good"

# reads_between FROM TO: the reads completed a second between two of the run's times t (ms).
reads_between() {
  python3 - "$WORK/run.out" "$1" "$2" <<'PY'
import json, sys
first, last = {}, {}
for line in open(sys.argv[1]):
    try:
        value = json.loads(line)
    except ValueError:
        continue
    if "tag" not in value:  # an event line
        continue
    if int(sys.argv[2]) <= value["t"] <= int(sys.argv[3]):
        first.setdefault(value["tag"], (value["t"], value["reads"]))
        last[value["tag"]] = (value["t"], value["reads"])
reads = sum(last[t][1] - first[t][1] for t in last)
span = max(l[0] for l in last.values()) - min(f[0] for f in first.values())
print(f"{reads * 1000 / span:.1f}" if span > 0 else 0)
PY
}
now_t() { tail -1 "$WORK/run.out" | grep -o '"t":[0-9]*' | cut -d: -f2; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$run/status"; }

sleep 6
t0=$(now_t)
sleep 6
t1=$(now_t)
rss_before=$(rss_kb)
python3 "$(dirname "$0")/http_attack.py" "$port" 12 >"$WORK/attack.out" 2>&1 || { cat "$WORK/attack.out" >&2; fail "the attack saw a path with '..' served"; }
t2=$(now_t)
rss_during=$(rss_kb)
before=$(reads_between "$t0" "$t1")
# The attack's last 9 s, once every kind of client is at it.
during=$(reads_between $((t2 - 9000)) "$t2")
echo "attack: $(cat "$WORK/attack.out")"
echo "reads a second: $before before, $during during; RSS $rss_before kB before, $rss_during kB after"
python3 -c "import sys; sys.exit(0 if float('$during') >= 0.85 * float('$before') and float('$before') > 20 else 1)" ||
  fail "polling slowed under the attack: $before reads a second before, $during during"
# Every connection the server holds is bounded; a sanitizer's own bookkeeping grows the process, so the
# bound is looser there.
limit_kb=$((24 * 1024))
if ldd "$QV" | grep -q libasan; then limit_kb=$((128 * 1024)); fi
[ $((rss_during - rss_before)) -lt "$limit_kb" ] || fail "memory grew by $((rss_during - rss_before)) kB under the attack"
# A second round of the same grows it by little more: what the attack can hold is held already.
python3 "$(dirname "$0")/http_attack.py" "$port" 8 >"$WORK/attack2.out" 2>&1 || fail "the second attack saw '..' served"
rss_again=$(rss_kb)
echo "RSS $rss_again kB after a second round"
[ $((rss_again - rss_during)) -lt $((limit_kb / 4)) ] ||
  fail "memory grew again by $((rss_again - rss_during)) kB in a second round of the attack"
grep -q "held=[1-9]" "$WORK/attack.out" || fail "the attack held no connection"
grep -q "streams=[1-9]" "$WORK/attack.out" || fail "the attack opened no event stream"
# The streams never read were served (each held by the server, one event in hand). Paths with ".."
# asked for during the attack were refused when answered (the script fails on one served); while the
# attack holds every connection slot, few of them are answered at all (none on a loaded machine).
grep -q "streams_served=[1-9]" "$WORK/attack.out" || fail "no event stream of the attack was served"
# Once they have gone, the page is served again.
wait_for "curl -sf -m 2 'http://127.0.0.1:$port/api/tags' | grep -q '\"name\":\"w1\"'" 30 ||
  fail "the page was not served again after the attack"
# And every path with ".." of the attack is answered, refused.
for path in /../../../../etc/passwd /%2e%2e/%2e%2e/etc/passwd /api/../../etc/shadow /..%2f..%2fetc/passwd \
  //etc/passwd /page/../../README.md; do
  code=$(curl -s --path-as-is -m 5 -o "$WORK/dotdot.out" -w '%{http_code}' "http://127.0.0.1:$port$path")
  case "$code" in 4??) ;; *) fail "$path: answered $code" ;; esac
  if grep -q -e 'root:' -e '# Quorvane' "$WORK/dotdot.out"; then fail "$path served a file"; fi
done
# Without [http] writes = yes the view is read-only and says so; a write is refused.
curl -sf "http://127.0.0.1:$port/api/state" | grep -q '"writes":false' || fail "the state does not say read-only"
code=$(curl -s -o "$WORK/write.out" -w '%{http_code}' -X POST -H 'X-Quorvane-Token: anything-at-all-here' \
  --data 'tag=w1&value=5' "http://127.0.0.1:$port/api/write")
[ "$code" = 403 ] && grep -q 'writes from the page are off' "$WORK/write.out" || fail "a write was not refused: $code"
kill -0 "$run" || fail "run ended"
