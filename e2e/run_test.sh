#!/usr/bin/env bash
# ./quillmarch run as an administrator starts it, in front of a back end:
#
#   run_test.sh BUILD_DIR SOURCE_DIR
#
# First the --backend values the command accepts and refuses. Then, as root
# with Apache installed, in a runtime root, namespace and ports of its own
# and on the tested build (QM_BUILD_DIR: current, so nothing is installed or
# built): `./quillmarch run --port N --backend URL` in front of a loopback
# HTTP server (before that, a run whose service cannot start because another
# server holds its socket must end with status 1 and the reason); a request
# goes through to it, the service's status sees the
# web server and its module running, the start-up text names the folder the
# named objects are really in, `./quillmarch console` leaves the running
# service alone, and SIGTERM stops Apache and the service. Exit 77
# (skipped) for the second part without root or Apache, or in a sanitizer
# build (whose modules Apache cannot load without their runtime).
set -euo pipefail
build=$1 src=$2
fail() { echo "FAIL: $*"; exit 1; }

# ---- --backend: scheme://host[:port], nothing more.
(
  # shellcheck source=../quillmarch
  source "$src/quillmarch"
  accepted=(http://127.0.0.1:18090 https://127.0.0.1:8443 "http://[::1]:8080" http://localhost
            http://app-1.example.org:80 http://backend_2)
  refused=(ftp://127.0.0.1:21 127.0.0.1:8080 http:// http://127.0.0.1:8080/ http://127.0.0.1/app
           "http://a b" $'http://a\nInclude /etc/shadow' 'http://a"b' 'http://${HOME}'
           'http://a?x=1' 'http://a#x' 'javascript://x' ' http://a')
  for url in "${accepted[@]}"; do backend_ok "$url" || fail "--backend $url refused"; done
  for url in "${refused[@]}"; do ! backend_ok "$url" || fail "--backend '$url' accepted"; done
  echo "--backend: ${#accepted[@]} forms accepted, ${#refused[@]} refused"
)
set +e
out=$("$src/quillmarch" run --backend http://127.0.0.1:8080/app 2>&1)
rc=$?
set -e
[ $rc -eq 2 ] && [[ $out == *"--backend needs scheme://host:port (no path)"* ]] ||
  fail "run with a path in --backend: status $rc, '$out'"

[ -z "${QM_E2E_SANITIZED:-}" ] || { echo "skipped: a sanitizer build"; exit 77; }
# shellcheck source=e2e_common.sh
source "$src/e2e/e2e_common.sh"
e2e_start run "$build"
export QM_BUILD_DIR=$build
runner= backend=
finish() {
  local rc=$?
  if [ -n "$runner" ] && kill -0 "$runner" 2>/dev/null; then
    kill -TERM "$runner" 2>/dev/null
    wait "$runner" 2>/dev/null || true
  fi
  "$ctl" stop W3SVC >/dev/null 2>&1 || true
  "$ctl" stop RMSVC >/dev/null 2>&1 || true
  if [ -n "$backend" ]; then kill "$backend" 2>/dev/null; wait "$backend" 2>/dev/null || true; fi
  if [ $rc -ne 0 ]; then
    echo "--- ./quillmarch run"; cat "$base/run.log" 2>/dev/null || true
    echo "--- RMsvc.log"; tail -n 30 "$QUILLMARCH_ROOT/log/RMsvc.log" 2>/dev/null || true
    echo "--- apache error.log"; tail -n 30 "$QUILLMARCH_ROOT/apache/log/error.log" 2>/dev/null || true
  fi
  rm -rf "$base" "/run/quillmarch.$QUILLMARCH_NAMESPACE"
  exit $rc
}
trap finish EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port) backend_port=$(free_port)

# ---- A start that fails: another server holds the service's socket, so
# RMsvc ends at once. The run says why, stops what it started and ends with
# a failure, instead of calling RMsvc running and starting Apache.
# shellcheck source=../deploy/runtime-folders.sh
source "$src/deploy/runtime-folders.sh"
qm_runtime_folders "$QUILLMARCH_ROOT" quillmarch
sock="$QUILLMARCH_ROOT/run/$QUILLMARCH_NAMESPACE.{616F3FB4-50E9-47DC-95A8-3AB09FB995B2}.sock"
python3 - "$sock" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(64)
time.sleep(300)
PY
holder=$!
for _ in $(seq 1 50); do [ -S "$sock" ] && break; sleep 0.1; done
set +e
timeout 120 "$src/quillmarch" run --port "$port" > "$base/failed-run.log" 2>&1
rc=$?
set -e
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null || true
rm -f "$sock"
[ "$rc" -eq 1 ] || { cat "$base/failed-run.log"; fail "a run whose service could not start ended with status $rc"; }
grep -q "RMsvc did not start" "$base/failed-run.log" &&
  grep -q "the class objects cannot be registered" "$base/failed-run.log" ||
  { cat "$base/failed-run.log"; fail "the failed run did not say why"; }
! grep -q "RMsvc runs\|the protected site" "$base/failed-run.log" ||
  { cat "$base/failed-run.log"; fail "the failed run went on"; }
! "$ctl" status RMSVC >/dev/null 2>&1 || fail "RMsvc still runs after the failed run"
! "$ctl" status W3SVC >/dev/null 2>&1 || fail "Apache runs after the failed run"
echo "a start that fails: status 1 and the reason ($(grep -m1 'cannot be registered' "$base/failed-run.log" | sed 's/^ *//'))"
mkdir -p "$base/site"
token="served by the back end $$"
echo "$token" > "$base/site/hello.txt"
python3 -m http.server --bind 127.0.0.1 --directory "$base/site" "$backend_port" >/dev/null 2>&1 &
backend=$!

# The command itself, in its own process group so that SIGTERM reaches
# only it (the script waits in `sleep 1`).
setsid "$src/quillmarch" run --port "$port" --backend "http://127.0.0.1:$backend_port" \
  > "$base/run.log" 2>&1 &
runner=$!
for _ in $(seq 1 600); do
  grep -q "running; Ctrl-C stops" "$base/run.log" && break
  kill -0 "$runner" 2>/dev/null || fail "./quillmarch run ended early"
  sleep 0.2
done
grep -q "running; Ctrl-C stops" "$base/run.log" || fail "./quillmarch run did not come up within 120 s"
if grep -qE "^\[[0-9]+/[0-9]+\] (Building|Linking)|installing:" "$base/run.log"; then
  fail "./quillmarch run built or installed something on a current build"
fi

body=$(curl -s --max-time 20 "http://127.0.0.1:$port/hello.txt")
[ "$body" = "$token" ] || fail "the request did not reach the back end: '$body'"
echo "a request went through Apache and the module to the back end"

status=$("$build/tools/qmadmin/qmadmin" status)
grep -q "^service: running, web filter loaded" <<<"$status" ||
  fail "the service does not see the web server and its module: $status"
echo "qmadmin status: $(grep '^service:' <<<"$status")"

objects=$("$ctl" objects)
grep -qF "named objects: $objects" "$base/run.log" || fail "the start-up text does not name $objects"
[ -f "$objects/objects" ] || fail "no object table in $objects"

# Opening the console leaves the running service as it is (mmchost itself
# cannot open a missing document and ends).
read -r service_pid _ < "$QUILLMARCH_ROOT/run/rmsvc.pid"
QT_QPA_PLATFORM=offscreen DISPLAY=${DISPLAY:-:0} timeout 120 "$src/quillmarch" console "$base/missing.msc" \
  > "$base/console.log" 2>&1 || true
grep -q "RMsvc runs already" "$base/console.log" || { cat "$base/console.log"; fail "console: no 'runs already'"; }
read -r pid_after _ < "$QUILLMARCH_ROOT/run/rmsvc.pid"
[ "$pid_after" = "$service_pid" ] && kill -0 "$service_pid" ||
  fail "./quillmarch console restarted the service ($service_pid -> $pid_after)"
echo "the console left the running service alone"

kill -TERM "$runner"
for _ in $(seq 1 300); do kill -0 "$runner" 2>/dev/null || break; sleep 0.2; done
kill -0 "$runner" 2>/dev/null && fail "./quillmarch run did not end within 60 s of SIGTERM"
wait "$runner" && rc=0 || rc=$?
runner=
[ "$rc" -eq 0 ] || fail "./quillmarch run ended with status $rc after SIGTERM"
! "$ctl" status RMSVC >/dev/null 2>&1 || fail "RMsvc still runs"
! "$ctl" status W3SVC >/dev/null 2>&1 || fail "Apache still runs"
! curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$port/" || fail "port $port still answers"
echo "SIGTERM stopped Apache and RMsvc"
echo "run: passed"
