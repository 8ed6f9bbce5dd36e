#!/usr/bin/env bash
# Protect mode from the first request, in every child, with or without the
# service: RMsvc and Apache (several children) as ./quillmarch run starts
# them, in a runtime root of the test's own.
#
#   protect_test.sh BUILD_DIR SOURCE_DIR
#
#  1. Apache started in protect mode: its very first request, an attack, is
#     refused (the engine is ready before a child serves), and so is every
#     attack after it, whichever child takes it.
#  2. A mode switch through the administration client reaches every child
#     by the service's message, while no request comes.
#  3. The service stopped cleanly: a flagged request is refused without
#     waiting for the service, and bodies that never come (aborted slow
#     POSTs) leave a bounded number of log lines.
#  4. Apache started while the service is stopped: requests are refused
#     with 503, none passes uninspected.
set -euo pipefail
build=$1 src=$2
source "$src/e2e/e2e_lib.sh"
start_apache
url=http://127.0.0.1:$port
module_log=$QUILLMARCH_ROOT/log/Brackwater.log
attack="/search.aspx?q=1%27%20union%20select%20password%20from%20users"

# Apache started without a request of ours: the first one is the attack.
start_apache_quietly() {
  launch_apache
  python3 - "$port" <<'PY' || fail "Apache did not listen on port $port"
import socket, sys, time
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
PY
}
status_of() { curl -s -o /dev/null -w '%{http_code}' --max-time 30 "$url$1"; }
# How many of Apache's children wrote `text` to the module's log after line $1.
children_logging() {
  local from=$1 text=$2 n=0 pid
  for pid in $(pgrep -P "$apache_pid"); do
    tail -n +"$((from + 1))" "$module_log" | grep -q "($(printf '%#x' "$pid")) | .*$text" && n=$((n + 1))
  done
  echo "$n"
}

# A model first: a few pages in training (the mode the service starts in).
"$build/e2e/e2e_mode" training || fail "switch to training"
for page in / /index.html /about.html /search.html /login.html; do curl -s -o /dev/null "$url$page"; done
sleep 2
"$build/e2e/e2e_mode" protect || fail "switch to protection"

# ---- 1. The first request after a start in protect mode.
stop_apache
start_apache_quietly
first=$(status_of "$attack")
echo "protect: the first request after the start answered $first"
[ "$first" = 404 ] || fail "the first request after Apache started was answered $first, not refused"
codes=$(for i in $(seq 1 60); do status_of "$attack&n=$i"; echo; done)
other=$(grep -cv '^404$' <<<"$codes" || true)
echo "protect: 60 more attacks, $other not refused"
[ "$other" -eq 0 ] || fail "attacks not refused: $(sort <<<"$codes" | uniq -c | tr -s ' \n' ' ')"
# Apache's children: those that serve, and mod_cgid's daemon.
children=$(pgrep -P "$apache_pid" | wc -l)

# ---- 2. The service's message reaches every child while none serves.
for mode in monitor protect; do
  from=$(wc -l < "$module_log")
  "$build/e2e/e2e_mode" "$mode" || fail "switch to $mode"
  want="Entering monitoring mode"
  n=0
  for _ in $(seq 1 50); do
    n=$(children_logging "$from" "$want")
    [ "$n" -ge "$((children - 1))" ] && break
    sleep 0.2
  done
  echo "switch to $mode: $n of $((children - 1)) serving children took it up without a request"
  [ "$n" -ge "$((children - 1))" ] || fail "the switch to $mode did not reach every child"
done

# ---- 3. The service stopped cleanly.
"$ctl" stop RMSVC || fail "RMsvc did not stop"
started=$(date +%s.%N)
stopped=$(status_of "$attack&stopped=1")
took=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$started" "$(date +%s.%N)")
echo "service stopped: a flagged request answered $stopped in ${took}s"
[ "$stopped" = 404 ] || fail "the flagged request was answered $stopped with the service stopped"
python3 -c "import sys; sys.exit(float(sys.argv[1]) >= 1.0)" "$took" ||
  fail "the flagged request waited ${took}s for a stopped service"
# Bodies that never come: 300 POSTs that stop half-way.
from=$(wc -l < "$module_log")
python3 - "$port" <<'PY'
import socket, sys, concurrent.futures
def aborted(i):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
    s.sendall(b"POST /app/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
              b"application/x-www-form-urlencoded\r\nContent-Length: 5000\r\n\r\nuser=ann")
    s.close()
with concurrent.futures.ThreadPoolExecutor(16) as pool:
    list(pool.map(aborted, range(300)))
PY
sleep 1
lines=$(tail -n +"$((from + 1))" "$module_log" | grep -c "ReadClient error\|unable to read request" || true)
echo "service stopped: 300 aborted bodies wrote $lines log lines in $children processes"
[ "$lines" -le "$((2 * children))" ] || fail "aborted bodies wrote $lines log lines, not one a minute per kind"

# ---- 4. Apache started while the service is stopped.
stop_apache
start_apache_quietly
codes=$(for i in 1 2 3 4 5; do status_of "$attack&early=$i"; echo; done | tr '\n' ' ')
echo "service not running: attacks answered $codes"
echo "$codes" | grep -q "200" && fail "a request passed uninspected while the engine was not ready"
echo "$codes" | grep -q "503" || fail "no request was refused while the engine was not ready"
echo "protect: passed"
