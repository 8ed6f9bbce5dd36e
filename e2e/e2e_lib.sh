# The set-up the end-to-end tests share, sourced by each with `build` and
# `src` set (the build and source folders) under `set -euo pipefail`:
# RMsvc registered and started under our supervisor in a runtime root of the
# test's own (removed at the end; QM_E2E_KEEP=1 keeps it), Apache's runtime
# folder filled for quillmarch-site.conf on a free loopback port (or
# QM_E2E_PORT), and start_apache / stop_apache. Defines base, port, ctl,
# fail. Exits 77 (skipped) without root or Apache.
# shellcheck source=e2e_common.sh
source "$src/e2e/e2e_common.sh"
e2e_start "${e2e_name:-e2e}" "$build"
apache_pid=
finish() {
  local rc=$?
  [ -n "$apache_pid" ] && kill "$apache_pid" 2>/dev/null && wait "$apache_pid" 2>/dev/null
  "$ctl" stop RMSVC >/dev/null 2>&1 || true
  if [ $rc -ne 0 ]; then
    echo "--- RMsvc.log"; tail -n 40 "$QUILLMARCH_ROOT/log/RMsvc.log" 2>/dev/null || true
    echo "--- apache error.log"; tail -n 40 "${QM_APACHE_RUNTIME:-$base/apache}/log/error.log" 2>/dev/null || true
    for f in "$QUILLMARCH_ROOT"/log/*.log; do
      case "$f" in */RMsvc.log) ;; *) echo "--- $f"; tail -n 20 "$f" ;; esac
    done 2>/dev/null || true
    # How each web-server process took its modes up, and what failed there.
    echo "--- Brackwater.log: modes, readiness and errors"
    grep -E "mode|FollowMode|[Ff]ail|error|refused|not ready" "$QUILLMARCH_ROOT/log/Brackwater.log" 2>/dev/null |
      grep -v check_NE_error | tail -n 80 || true
  fi
  [ -n "${QM_E2E_KEEP:-}" ] && echo "kept $base" || rm -rf "$base" "/run/quillmarch.$QUILLMARCH_NAMESPACE"
  exit $rc
}
trap finish EXIT
fail() { echo "FAIL: $*"; exit 1; }

. "$src/deploy/runtime-folders.sh"
qm_runtime_folders "$QUILLMARCH_ROOT" quillmarch

# The service and the helper server, registered in this root's registry.
"$build/vettor/RMsvc" RegServer
"$build/tools/qmregsvr/qmregsvr" "$build/lib/QVXFSHelpers.so" >/dev/null
"$ctl" start RMSVC
for _ in $(seq 1 100); do "$ctl" status RMSVC >/dev/null 2>&1 && break; sleep 0.1; done
"$ctl" status RMSVC >/dev/null || fail "RMsvc did not start"

# Apache on a free loopback port.
port=${QM_E2E_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}
export QM_APACHE_PORT=$port QM_APACHE_RUNTIME=$base/apache QM_APACHE_USER=www-data
export QM_APACHE_MODULES=$(apxs -q LIBEXECDIR) QM_APACHE_CONF=$src/deploy/apache
"$src/deploy/apache/prepare-runtime.sh" "$build" "$QM_APACHE_RUNTIME"
# Starts Apache in the background (apache_pid), without waiting for it.
launch_apache() {
  if [ -n "${QM_APACHE_PRELOAD:-}" ]; then
    # Instrumented modules: the sanitizer runtime first, no leak report from
    # Apache's own pools.
    LD_PRELOAD="$QM_APACHE_PRELOAD" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
      apache2 -f "$QM_APACHE_CONF/quillmarch-site.conf" -DFOREGROUND &
  else
    apache2 -f "$QM_APACHE_CONF/quillmarch-site.conf" -DFOREGROUND &
  fi
  apache_pid=$!
}
start_apache() {
  launch_apache
  local _
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  fail "Apache did not answer on port $port"
}
stop_apache() {
  kill "$apache_pid" 2>/dev/null && wait "$apache_pid" 2>/dev/null || true
  apache_pid=
}
