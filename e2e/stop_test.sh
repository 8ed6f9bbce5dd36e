#!/usr/bin/env bash
# Apache stops cleanly while the service does not answer: with RMsvc and
# Apache as ./quillmarch run starts them (in a runtime root of the test's
# own), in protect mode, the service is stopped (SIGSTOP) and attacks are
# sent, so hand-overs wait for it; a stop of Apache must then end its child
# within the time Apache gives it (no "still did not exit"), the lost
# hand-overs counted in the module's log. Then Apache as the service W3SVC,
# started by a starter that blocks and ignores signals (as the tray's
# process does), must start clean and stop on `qmsvc stop`.
#
#   stop_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
source "$src/e2e/e2e_lib.sh"
start_apache
url=http://127.0.0.1:$port
read -r service _ < "$QUILLMARCH_ROOT/run/rmsvc.pid"
resume() { kill -CONT "$service" 2>/dev/null || true; }
trap 'rc=$?; resume; "$ctl" stop W3SVC >/dev/null 2>&1 || true; set +e; (exit $rc); finish' EXIT
# A model first: a few pages in training (the mode the service starts in).
"$build/e2e/e2e_mode" training || fail "switch to training"
for page in / /index.html /about.html /search.html /login.html; do curl -s -o /dev/null "$url$page"; done
sleep 3
"$build/e2e/e2e_mode" protect || fail "switch to protection"
# Refused once the module has taken the new mode.
attack="/index.html?q=1%27%20union%20select%20password%20from%20users"
refused=
for _ in $(seq 1 30); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$url$attack")" = 404 ] && { refused=1; break; }
  sleep 1
done
[ -n "$refused" ] || fail "the attack was not refused"
kill -STOP "$service"
for i in $(seq 1 8); do curl -s -o /dev/null --max-time 20 "$url$attack&n=$i" & done
sleep 1
started=$(date +%s.%N)
stop_apache
took=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$started" "$(date +%s.%N)")
wait
echo "Apache stopped in ${took}s while the service did not answer"
if grep -q "still did not exit" "$QM_APACHE_RUNTIME/log/error.log"; then
  grep "still did not exit" "$QM_APACHE_RUNTIME/log/error.log"
  fail "Apache's child did not end when asked"
fi
python3 -c "import sys; sys.exit(float(sys.argv[1]) >= 3.0)" "$took" || fail "Apache took ${took}s to stop"
grep -q "hand-overs to the service dropped" "$QUILLMARCH_ROOT/log/Brackwater.log" ||
  fail "the module's log does not count the hand-overs it gave up"

# Apache as the service W3SVC, started by a starter in the state the tray
# is in (SIGINT, SIGTERM and SIGUSR1 blocked, SIGINT ignored, a descriptor
# left open), starts clean and stops on `qmsvc stop` within its bound.
resume
apache_program=("$(command -v apache2)")
if [ -n "${QM_APACHE_PRELOAD:-}" ]; then
  # Instrumented modules need the sanitizer's runtime loaded first, and the
  # service gets no environment of the test's: env hands it over.
  apache_program=(/usr/bin/env "LD_PRELOAD=$QM_APACHE_PRELOAD"
                  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 "${apache_program[@]}")
fi
"$ctl" register W3SVC "${apache_program[@]}" -f "$QM_APACHE_CONF/quillmarch-site.conf" -DFOREGROUND
python3 - "$ctl" <<'PY' || fail "the starter could not start W3SVC"
import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGUSR1})
signal.signal(signal.SIGINT, signal.SIG_IGN)
os.set_inheritable(os.open("/dev/null", os.O_RDONLY), True)
os.execv(sys.argv[1], [sys.argv[1], "start", "W3SVC"])
PY
for _ in $(seq 1 100); do curl -s -o /dev/null "$url/" && break; sleep 0.1; done
[[ $("$ctl" status W3SVC) =~ \(pid\ ([0-9]+)\) ]] || fail "W3SVC does not run"
blocked=$(awk '/^SigBlk:/ {print $2}' "/proc/${BASH_REMATCH[1]}/status")
[ "$blocked" = 0000000000000000 ] || fail "Apache started with signals blocked: $blocked"
started=$(date +%s.%N)
"$ctl" stop W3SVC || fail "qmsvc stop W3SVC failed"
took=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$started" "$(date +%s.%N)")
! "$ctl" status W3SVC >/dev/null 2>&1 || fail "W3SVC still runs"
python3 -c "import sys; sys.exit(float(sys.argv[1]) >= 10.0)" "$took" || fail "W3SVC took ${took}s to stop"
echo "W3SVC started by a starter that blocks signals stopped in ${took}s"
echo "stop: passed"
