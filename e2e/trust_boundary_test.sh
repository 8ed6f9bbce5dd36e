#!/usr/bin/env bash
# What a member of the system's group (the web server's account is one) may
# try against the running system, and what root then does: RMsvc under our
# supervisor and Apache with the host module, started as ./quillmarch run
# starts them, in a runtime root of the test's own.
#
#   trust_boundary_test.sh BUILD_DIR SOURCE_DIR
#
# The member is uid 65534 with the group as its only group (setpriv); the
# stranger is uid 65534 in no group. Each attack must fail and change
# nothing, and root's next action (starting Apache again, asking the service
# for its status, stopping the service) must not load, write, talk to or
# signal what the member chose:
#   apache   replace the host module, plant a link as Apache's error log,
#            swap the runtime folder or a folder in it
#   socket   remove the service's socket, bind a listener in its place,
#            swap the sockets' folder; a listener that is not the service's
#            account gets nothing from root's client
#   pid      rewrite the supervisor's pid record to name another root
#            process; a record that others could have written is not acted on
#   objects  a user in no group makes the /dev/shm objects folder first
# Exit 77 (skipped) without root, setpriv or Apache.
set -euo pipefail
build=$1 src=$2
command -v setpriv >/dev/null || { echo "skipped: no setpriv"; exit 77; }
# shellcheck source=e2e_common.sh
source "$src/e2e/e2e_common.sh"
e2e_start trust "$build"
gid=$(getent group quillmarch | cut -d: -f3)
admin=$build/tools/qmadmin/qmadmin
decoy=
finish() {
  local rc=$?
  [ -n "$decoy" ] && kill "$decoy" 2>/dev/null
  "$ctl" stop W3SVC >/dev/null 2>&1 || true
  "$ctl" stop RMSVC >/dev/null 2>&1 || true
  if [ $rc -ne 0 ]; then
    echo "--- RMsvc.log"; tail -n 30 "$QUILLMARCH_ROOT/log/RMsvc.log" 2>/dev/null || true
    echo "--- apache error.log"; tail -n 30 "$base/apache/log/error.log" 2>/dev/null || true
  fi
  rm -rf "$base" "/run/quillmarch.$QUILLMARCH_NAMESPACE"
  rm -rf "/dev/shm/quillmarch.$QUILLMARCH_NAMESPACE"
  exit $rc
}
trap finish EXIT
fail() { echo "FAIL: $*"; exit 1; }
member() { setpriv --reuid=65534 --regid=65534 --groups="$gid" -- "$@"; }
stranger() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }
# attempt WHAT COMMAND...: the member's try must fail.
attempt() {
  local what=$1 err; shift
  if err=$(member "$@" 2>&1); then fail "the member could $what"; fi
  echo "refused: $what (${err##*$'\n'})"
}
fingerprint() {
  find "$@" -printf '%p %u %g %m %s %l\n' | sort
  find "$@" -type f -exec sha256sum {} + | sort
}

# objects: a user in no group takes the /dev/shm folder before anything runs.
squat=/dev/shm/quillmarch.$QUILLMARCH_NAMESPACE
stranger mkdir -m 0700 "$squat"

. "$src/deploy/runtime-folders.sh"
qm_runtime_folders "$QUILLMARCH_ROOT" quillmarch
"$ctl" register W3SVC "$(command -v apache2)" -DFOREGROUND
"$build/vettor/RMsvc" RegServer
"$build/tools/qmregsvr/qmregsvr" "$build/lib/QVXFSHelpers.so" >/dev/null
"$ctl" start RMSVC
for _ in $(seq 1 100); do "$ctl" status RMSVC >/dev/null 2>&1 && break; sleep 0.1; done
"$ctl" status RMSVC >/dev/null || fail "RMsvc did not start"
"$admin" status >/dev/null || fail "root's qmadmin status with the service running"
objects=/run/quillmarch.$QUILLMARCH_NAMESPACE
[ -f "$objects/objects" ] || fail "the service's objects are not in $objects"
[ "$(stat -c '%u %a' "$squat")" = "65534 700" ] || fail "the squatted folder was changed"
[ -z "$(ls -A "$squat")" ] || fail "root put objects into the squatted folder"
echo "objects: root's service uses $objects, not the folder a stranger made first"

# Apache as ./quillmarch run starts it.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export QM_APACHE_PORT=$port QM_APACHE_RUNTIME=$QUILLMARCH_ROOT/apache QM_APACHE_USER=www-data
export QM_APACHE_MODULES=$(apxs -q LIBEXECDIR) QM_APACHE_CONF=$src/deploy/apache
"$src/deploy/apache/prepare-runtime.sh" "$build" "$QM_APACHE_RUNTIME"
start_apache() {
  "$ctl" register W3SVC "$(command -v apache2)" -f "$QM_APACHE_CONF/quillmarch-site.conf" -DFOREGROUND
  "$ctl" start W3SVC
  for _ in $(seq 1 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/index.html")" = 200 ] && return 0
    sleep 0.1
  done
  fail "Apache did not answer on port $port"
}
start_apache
rt=$QM_APACHE_RUNTIME
target=$base/root-only-target   # a root-only file the member would like root to write
echo original > "$target"
chmod 0600 "$target"

# apache
before=$(fingerprint "$rt/modules" "$rt/lib")
attempt "replace the host module" cp /bin/true "$rt/modules/mod_isapihost.so"
attempt "remove the host module" rm -f "$rt/modules/mod_isapihost.so"
attempt "rename the modules folder" mv "$rt/modules" "$rt/modules.old"
attempt "add a library" cp /bin/true "$rt/lib/libextra.so"
attempt "swap the runtime folder" mv "$rt" "$rt.old"
attempt "add a folder to the runtime folder" mkdir "$rt/conf.d"
attempt "plant a link as Apache's error log" ln -sf "$target" "$rt/log/error.log"
attempt "plant a link as Apache's pid file" ln -sf "$target" "$rt/run/httpd.pid.new"
"$ctl" stop W3SVC
for _ in $(seq 1 100); do "$ctl" status W3SVC 2>/dev/null | grep -q "is stopped" && break; sleep 0.1; done
start_apache
[ "$(fingerprint "$rt/modules" "$rt/lib")" = "$before" ] || fail "the modules or libraries changed"
[ "$(cat "$target")" = original ] || fail "root Apache wrote into the member's target"
[ -f "$rt/log/error.log" ] && [ ! -L "$rt/log/error.log" ] || fail "Apache's error log is not its own file"
echo "apache: restarted with its own modules and logs"

# socket
run=$QUILLMARCH_ROOT/run
sock=$(ls "$run"/*.sock | head -n 1)
[ -S "$sock" ] || fail "no socket in $run"
attempt "remove the service's socket" rm -f "$sock"
attempt "rename the sockets' folder" mv "$run" "$run.old"
attempt "bind a listener in the sockets' folder" /usr/bin/python3 -c \
  'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$run/planted.sock"
[ -S "$sock" ] || fail "the socket is gone"
"$admin" status >/dev/null || fail "root's qmadmin status after the member's tries"
# A listener of the member's account where the service's socket was (as the
# member could once make it): root's client refuses it before sending a byte.
mv "$sock" "$sock.real"
received=$base/impostor.txt
python3 - "$sock" "$gid" "$received" <<'PY' &
import os, socket, sys
path, gid, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
os.chmod(path, 0o666)
report = open(out, "w")
os.setgroups([gid]); os.setgid(65534); os.setuid(65534)
s.listen(16)                      # the listener's credentials: the member's
s.settimeout(60)                  # ends when the test kills it; bounded for a lost test
accepted = received = 0
def tell():
    report.seek(0); report.write("%d %d\n" % (accepted, received)); report.truncate(); report.flush()
tell()
try:
    while True:
        c, _ = s.accept()
        accepted += 1
        c.settimeout(1)
        try:
            received += len(c.recv(4096))
        except OSError:
            pass
        c.close()
        tell()
except OSError:
    pass
PY
impostor=$!
# Python starts slowly on a loaded machine: wait for the listener with a bound.
for _ in $(seq 1 300); do [ -s "$received" ] && break; sleep 0.1; done
[ -s "$received" ] || fail "the member's listener did not start"
set +e
QUILLMARCH_SERVER_START_MS=1000 "$admin" status > /dev/null 2> "$base/admin.err"
status=$?
set -e
# The listener takes the connection in its own time on a loaded machine.
for _ in $(seq 1 100); do
  read -r accepted _ < "$received" || true
  [ "${accepted:-0}" -gt 0 ] && break
  sleep 0.1
done
kill "$impostor" 2>/dev/null; wait "$impostor" 2>/dev/null || true
rm -f "$sock"
mv "$sock.real" "$sock"
[ "$status" -ne 0 ] || fail "root's qmadmin accepted the member's listener"
read -r accepted bytes < "$received"
[ "$accepted" -gt 0 ] || fail "root's qmadmin never reached the member's listener"
[ "$bytes" -eq 0 ] || fail "root's qmadmin sent $bytes bytes to the member's listener"
# Refused at once, saying that the server runs as the wrong account.
grep -qi "0x80004015 .*runs as uid" "$base/admin.err" || fail "unexpected error: $(cat "$base/admin.err")"
"$admin" status >/dev/null || fail "root's qmadmin status with the real socket back"
echo "socket: root's client refused a listener of the member's ($(tr '\n' ' ' < "$base/admin.err"))"

# pid
record=$run/rmsvc.pid
service_pid=$(cut -d' ' -f1 "$record")
sleep 60 &
decoy=$!
decoy_start=$(python3 -c 'import sys; t=open("/proc/%s/stat" % sys.argv[1]).read(); print(t[t.rindex(")")+2:].split()[19])' "$decoy")
attempt "rewrite the pid record" sh -c "echo '$decoy $decoy_start' > '$record'"
attempt "replace the pid record" sh -c "echo '$decoy $decoy_start' > '$run/x' && mv '$run/x' '$record'"
[ "$(cut -d' ' -f1 "$record")" = "$service_pid" ] || fail "the pid record changed"
# A record the group could have written (as the member once could): not acted on.
cp -p "$record" "$base/record.real"
echo "$decoy $decoy_start" > "$record"
chgrp quillmarch "$record"
chmod 0660 "$record"
if "$ctl" stop RMSVC 2> "$base/stop.err"; then fail "qmsvc stop acted on a record the group could write"; fi
kill -0 "$decoy" || fail "the decoy process was signalled"
kill -0 "$service_pid" || fail "the service ended"
echo "pid: refused ($(tr '\n' ' ' < "$base/stop.err"))"
cp -p "$base/record.real" "$record"
"$ctl" stop RMSVC
for _ in $(seq 1 200); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$service_pid" 2>/dev/null && fail "the service did not stop"
kill -0 "$decoy" || fail "the decoy process was signalled"
echo "pid: root's stop ended the service it started, and nothing else"
