#!/usr/bin/env bash
# The system end to end, as ./quillmarch run starts it but in a runtime root
# of its own on a free loopback port: RMsvc under our supervisor, Apache with
# the host module, Brackwater.so and the sample site.
#
#   e2e_test.sh BUILD_DIR SOURCE_DIR
#
# Trains on a scripted normal set, switches to protection through the
# administration client, then checks that the normal set is still answered
# 200 and that attacks built from the Injections word lists (SQL, XSS,
# traversal; a fixed list when the lists are not installed) put into the
# search parameter are answered 404 and logged in intrusion_log (each one
# qmcheck flags, by its parameters). Prints the detection and false-positive
# rates. Then kills the service with SIGKILL under load (no request fails or
# waits beyond the notification bounds, the module counts the lost
# hand-overs, the supervisor starts it again by itself and logs that,
# intrusions are logged again) and starts Apache before the service (in
# protect mode requests are refused with 503 until the engine is ready, none
# passes uninspected; attacks are blocked once the service runs). QM_E2E_KEEP=1 keeps
# the runtime folder. Exit 77 (skipped) without root or Apache.
set -euo pipefail
build=$1 src=$2
source "$src/e2e/e2e_lib.sh"
start_apache

url=http://127.0.0.1:$port
work=$base/work
mkdir -p "$work"
# The normal set: pages, searches and log-ins as the site's forms send them.
python3 - "$url" > "$work/normal.txt" <<'PY'
import sys, urllib.parse
url = sys.argv[1]
for page in ("/", "/index.html", "/about.html", "/search.html", "/login.html"):
    print(url + page)
for category in ("rope", "paint", "fittings"):
    for q in ("anchor", "blue rope", "cleat 150", "shackle", "white enamel", "varnish"):
        print("%s/app/search?%s" % (url, urllib.parse.urlencode({"q": q, "category": category})))
PY
logins=("user=ann&password=secret" "user=bob&password=harbour7" "user=carla&password=Sails2024"
        "user=dan&password=mooring" "user=eve&password=keel-and-rudder")
# The normal set, a request a line: "URL" (GET) or "URL FORM" (POST).
{
  cat "$work/normal.txt"
  for form in "${logins[@]}"; do echo "$url/app/login $form"; done
} > "$work/normal-set.txt"
# send_set FILE: the requests of FILE, eight at a time, "<status> <request>"
# a line.
send_set() {
  xargs -P 8 -L 1 sh -c 'if [ -n "${1:-}" ]; then
      s=$(curl -s -o /dev/null -w "%{http_code}" --max-time 20 -d "$1" "$0")
    else
      s=$(curl -s -o /dev/null -w "%{http_code}" --max-time 20 "$0")
    fi
    echo "$s $0${1:+ $1}"' < "$1"
}

db=$QUILLMARCH_ROOT/db/RMDB.sqlite
count_rows() { sqlite3 "$db" "SELECT count(*) FROM $1" 2>/dev/null || echo 0; }

# Training (the mode RMsvc starts in): every request answered and stored.
"$build/e2e/e2e_mode" training || fail "switch to training"
send_set "$work/normal-set.txt" > "$work/training.txt"
read -r bad total < <(awk '$1 != 200 { bad++ } END { print bad + 0, NR }' "$work/training.txt")
[ "$bad" -eq 0 ] || fail "$bad of $total normal requests failed in training"
sleep 3
vectors=$(count_rows Vectors)
echo "training: $total requests, $vectors vectors stored"
[ "$vectors" -gt 0 ] || fail "training stored nothing"

"$build/e2e/e2e_mode" protect || fail "switch to protection"
sleep 3

# Each web-server process takes the new mode up when the service tells it
# (or at its next request); one whose engine is not ready yet refuses with
# 503 rather than pass a request uninspected. Those are sent again, for 20 s
# at most: only a normal request refused as an intrusion is a false positive.
send_set "$work/normal-set.txt" > "$work/protect.txt"
not_ready=$(grep -c '^503 ' "$work/protect.txt" || true)
for _ in $(seq 1 20); do
  grep -q '^503 ' "$work/protect.txt" || break
  sleep 1
  sed -n 's/^503 //p' "$work/protect.txt" > "$work/again.txt"
  { grep -v '^503 ' "$work/protect.txt" || true; send_set "$work/again.txt"; } > "$work/protect-next.txt"
  mv "$work/protect-next.txt" "$work/protect.txt"
done
read -r fp still total < <(awk '$1 != 200 && $1 != 503 { fp++ } $1 == 503 { nr++ }
                                 END { print fp + 0, nr + 0, NR }' "$work/protect.txt")
echo "protection: $fp of $total normal requests not answered 200 ($not_ready not ready yet at first)"
[ "$still" -eq 0 ] || fail "$still normal requests still refused as not ready 20 s after the switch to protection"

# Attacks in the search parameter: the word lists, else a fixed list.
lists=/usr/share/wfuzz/wordlist/Injections
if [ -r "$lists/SQL.txt" ]; then
  cat "$lists/SQL.txt" "$lists/XSS.txt" "$lists/Traversal.txt" | tr -d '\r' > "$work/attacks.txt"
else
  printf '%s\n' "' or 1=1--" "1 union select password from users" "<script>alert(1)</script>" \
    "\"><img src=x onerror=alert(1)>" "../../../../etc/passwd" "..%2f..%2f..%2fetc%2fpasswd" > "$work/attacks.txt"
fi
python3 - "$work/attacks.txt" > "$work/attack-paths.txt" <<'PY'
import sys, urllib.parse
for line in open(sys.argv[1], encoding="latin-1"):
    line = line.rstrip("\n")
    if line.strip():
        print("/app/search?%s" % urllib.parse.urlencode({"q": line, "category": "rope"}))
PY
client=$src/e2e/e2e_client.py
before=$(count_rows intrusion_log)
python3 "$client" send "$url" "$work/attack-paths.txt" > "$work/attack-results.txt"
read -r blocked n < <(awk '$1 == 404 { hit++ } END { print hit + 0, NR }' "$work/attack-results.txt")
sleep 3
after=$(count_rows intrusion_log)
echo "attacks: $blocked of $n answered 404; intrusion_log rows $before -> $after"
python3 -c "import sys; print('ratio e2e_detection_rate_higher_better %.4f' % (int(sys.argv[1]) / int(sys.argv[2])))" "$blocked" "$n"
python3 -c "import sys; print('ratio e2e_false_positive_rate %.4f' % (int(sys.argv[1]) / int(sys.argv[2])))" "$fp" "$total"

[ "$fp" -eq 0 ] || fail "normal requests refused in protection"
[ "$blocked" -gt 0 ] || fail "no attack was blocked"
[ "$after" -gt "$before" ] || fail "no intrusion_log rows for the blocked attacks"
# Every attack the rules flag by themselves is refused and logged.
sed 's/^/GET /; s/$/ 127.0.0.1/' "$work/attack-paths.txt" |
  { "$build/tools/qmcheck/qmcheck" || true; } > "$work/qmcheck.txt"
python3 "$client" flagged "$work/qmcheck.txt" "$work/attack-results.txt" "$db" > "$work/flagged.txt" ||
  { cat "$work/flagged.txt"; fail "a request the rules flag was let through or not logged"; }
read -r flagged checked < <(tail -n 1 "$work/flagged.txt")
echo "rules: $flagged attacks flagged, each answered 404 and in intrusion_log"
[ "$flagged" -gt 0 ] || fail "the rules flagged none of the attacks"
# The module reads each POST's fields (in the completion, after the child
# request) from the entity the host kept.
if grep -q "unable to read request" "$QUILLMARCH_ROOT/log/Brackwater.log" 2>/dev/null; then
  grep -m1 "unable to read request" "$QUILLMARCH_ROOT/log/Brackwater.log"
  fail "the module could not read a request's entity"
fi

# ---- The service killed under load: no request fails at the HTTP level or
# waits beyond the notification channel's bounds, lost hand-overs are
# counted in the module's log, our supervisor brings the service back by
# itself (logged), and intrusions are logged again.
module_log=$QUILLMARCH_ROOT/log/Brackwater.log
sed 's|^http://[^/]*||' "$work/normal.txt" > "$work/load-paths.txt"
head -n 40 "$work/attack-paths.txt" >> "$work/load-paths.txt"
python3 "$client" flagged-paths "$work/qmcheck.txt" "$work/attack-paths.txt" | sed -n 1,8p > "$work/flagged-paths.txt"
read -r old_pid _ < "$QUILLMARCH_ROOT/run/rmsvc.pid"
# Away longer than a hand-over waits for it (4 s), so that some are lost.
"$ctl" restart-policy RMSVC 6000 5 300000
python3 "$client" send "$url" "$work/load-paths.txt" 20 > "$work/load.txt" &
loader=$!
sleep 4
kill -9 "$old_pid"
# Attacks while it is gone: their hand-overs are lost (and counted).
python3 "$client" send "$url" "$work/flagged-paths.txt" > /dev/null
wait "$loader"
read -r failed slowest n < <(awk '$1 == 0 || $1 >= 500 { bad++ } $2 > max { max = $2 }
                                  END { print bad + 0, max + 0, NR }' "$work/load.txt")
echo "service killed under load: $n requests, $failed failed, slowest ${slowest}s"
[ "$n" -gt 0 ] || fail "no request completed under load"
[ "$failed" -eq 0 ] || fail "$failed requests failed at the HTTP level after the service died"
# A notification waits twice at most ("ready", "processed"), 4 s each; 2 s
# more for the request itself on a slow machine.
python3 -c "import sys; sys.exit(float(sys.argv[1]) > 2 * 4.0 + 2.0)" "$slowest" ||
  fail "a request waited ${slowest}s: longer than the notification channel's bounds"

# Our supervisor brings the service back by itself, and says so.
new_pid=
for _ in $(seq 1 120); do
  [[ $("$ctl" status RMSVC 2>/dev/null) =~ \(pid\ ([0-9]+)\) ]] && [ "${BASH_REMATCH[1]}" != "$old_pid" ] &&
    { new_pid=${BASH_REMATCH[1]}; break; }
  sleep 0.5
done
[ -n "$new_pid" ] || fail "RMsvc did not come back after it was killed"
grep -q "The service RMSVC ended (killed by signal 9 (SIGKILL)) without being stopped; it is started again in 6000 ms" \
  "$QUILLMARCH_ROOT/log/supervisor.log" || fail "the supervisor's log does not say that RMsvc was killed"
grep -q "The service RMSVC was started again (pid $new_pid)" "$QUILLMARCH_ROOT/log/supervisor.log" ||
  fail "the supervisor's log does not say that RMsvc was started again"
echo "the supervisor brought RMsvc back (pid $old_pid -> $new_pid)"
# A few flagged attacks at a time until their rows arrive (the module's next
# hand-over finds the new service's channel).
wait_for_intrusions() {  # wait_for_intrusions WHAT: attacks until rows arrive, 60 s at most
  local rows _
  rows=$(count_rows intrusion_log)
  for _ in $(seq 1 60); do
    python3 "$client" send "$url" "$work/flagged-paths.txt" > "$work/probe.txt"
    sleep 1
    if [ "$(count_rows intrusion_log)" -gt "$rows" ] && grep -q '^404 ' "$work/probe.txt"; then return 0; fi
  done
  fail "$1: no attack blocked and logged within 60 s"
}
wait_for_intrusions "after the restart"
echo "after the restart: attacks blocked and logged again"

# The module's worker logs its counters when they change, at most once a
# minute: the hand-overs lost while the service was gone are among them.
counters=
for _ in $(seq 1 75); do
  counters=$(grep "Brackwater counters: .* hand-overs to the service dropped" "$module_log" | tail -n 1 || true)
  [ -n "$counters" ] && break
  sleep 1
done
echo "module: ${counters##*| }"
lost=$(sed -n 's/.* \([0-9]*\) hand-overs to the service dropped.*/\1/p' <<<"$counters")
[ "${lost:-0}" -gt 0 ] || fail "the module's log does not count the hand-overs lost while the service was gone"
stop_apache

# ---- Apache started before the service: in protect mode no request passes
# uninspected; until the engine is ready they are refused (503, counted),
# then attacks are blocked.
"$ctl" stop RMSVC || fail "RMsvc did not stop"
logged=$(wc -l < "$module_log")
start_apache
python3 "$client" send "$url" "$work/flagged-paths.txt" > "$work/early.txt"
# The module asks for the service itself; whatever it started by the end of
# these requests already inspects them (404), the others are refused (503).
read -r early_refused early_bad early_n < <(awk '$1 == 503 { refused++ } $1 != 503 && $1 != 404 { bad++ }
                                                 END { print refused + 0, bad + 0, NR }' "$work/early.txt")
echo "service not running: $early_refused of $early_n attacks refused with 503"
[ "$early_bad" -eq 0 ] || fail "$early_bad requests were neither refused nor blocked before the module initialised"
refused=$(tail -n +"$((logged + 1))" "$module_log" | grep -c "refused (engine not ready)" || true)
[ "$early_refused" -eq 0 ] || [ "${refused:-0}" -gt 0 ] ||
  fail "the module's log does not count the refused requests"
"$ctl" status RMSVC >/dev/null 2>&1 || "$ctl" start RMSVC || "$ctl" status RMSVC || fail "RMsvc did not start"
wait_for_intrusions "after the late start of the service"
echo "late start of the service: attacks blocked and logged"

echo "e2e: passed"
