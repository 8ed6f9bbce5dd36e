#!/usr/bin/env bash
# What a member of the system's group (uid 65534 with the group quillmarch
# as its only group: what the web server's workers look like) can do to the
# files behind the named objects while RMsvc runs under our supervisor and
# Apache runs with the web module, in protection:
#   - the files of what the service publishes (the model, the feature space,
#     the original values) are 0640 and root's: the member can neither cut
#     nor write them;
#   - every file the member may write (the object table, the hand-over
#     channels' blocks) is cut to nothing, and then filled with garbage,
#     while requests come in.
# After each round the service is the same process and answers (qmadmin
# status), no crash dump was written, a mode change (monitoring, then
# protection again) goes through, and
# requests are inspected again within a bound: an attack is refused (404)
# and a page is served (200).
#
#   shared_memory_test.sh BUILD_DIR SOURCE_DIR
#
# Exit 77 (skipped) without root, setpriv or Apache.
set -euo pipefail
build=$1 src=$2
command -v setpriv >/dev/null || { echo "skipped: no setpriv"; exit 77; }
e2e_name=sharedmem
# shellcheck source=e2e_lib.sh
source "$src/e2e/e2e_lib.sh"
start_apache

gid=$(getent group quillmarch | cut -d: -f3)
member() { setpriv --reuid=65534 --regid=65534 --groups="$gid" -- "$@"; }
objects=/run/quillmarch.$QUILLMARCH_NAMESPACE
admin=$build/tools/qmadmin/qmadmin
url=http://127.0.0.1:$port
attack="$url/app/search?q=%27+or+1%3D1--&category=rope"
page="$url/index.html"
status_of() { curl -s -o /dev/null -w '%{http_code}' --max-time 20 "$1" || true; }
# Seconds until an attack is refused and a page served, at most $1.
inspected_within() {
  local bound=$1 start=$SECONDS
  while [ $((SECONDS - start)) -lt "$bound" ]; do
    if [ "$(status_of "$attack")" = 404 ] && [ "$(status_of "$page")" = 200 ]; then
      echo $((SECONDS - start))
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# A little training, then protection.
"$build/e2e/e2e_mode" training || fail "switch to training"
for q in anchor "blue rope" shackle varnish cleat; do
  for p in / /index.html /about.html "/app/search?q=${q// /+}&category=rope"; do
    [ "$(status_of "$url$p")" = 200 ] || fail "$p not answered in training"
  done
done
sleep 2
"$build/e2e/e2e_mode" protect || fail "switch to protection"
inspected_within 30 >/dev/null || fail "attacks are not refused in protection"
read -r service _ < "$QUILLMARCH_ROOT/run/rmsvc.pid"

# Which files the member may write, as they are now.
list_files() {
  writable=() readonly=()
  local f
  for f in "$objects"/objects "$objects"/map.*; do
    [ -f "$f" ] || continue
    if member test -w "$f"; then writable+=("$f"); else readonly+=("$f"); fi
  done
}
list_files
[ ${#readonly[@]} -ge 3 ] || fail "fewer than three files the group only reads: ${readonly[*]}"
for f in "${readonly[@]}"; do
  [ "$(stat -c '%u %a' "$f")" = "0 640" ] || fail "$f is $(stat -c '%U %a' "$f"), not root's 0640"
  if member truncate -s 0 "$f" 2>/dev/null; then fail "the member cut $f"; fi
done
[ ${#writable[@]} -ge 2 ] || fail "expected the table and a channel block among the group's files"
echo "files: ${#readonly[@]} the group only reads (0640), ${#writable[@]} it may write"

# Requests keep coming while the member works.
load() {
  while :; do
    curl -s -o /dev/null --max-time 5 "$page" || true
    curl -s -o /dev/null --max-time 5 "$attack" || true
  done
}
load &
loader=$!
# The loader goes first, then the set-up's own clean-up with this script's status.
trap 'rc=$?; set +e; kill "$loader" 2>/dev/null; (exit $rc); finish' EXIT

round() {
  local what=$1; shift
  local f
  list_files
  for f in "${writable[@]}"; do
    # (a channel's block made anew meanwhile has a new file: the old one is gone)
    member "$@" "$f" || [ ! -e "$f" ] || fail "$what: the member could not touch $f"
  done
  sleep 1
  kill -0 "$service" 2>/dev/null || fail "$what: RMsvc ended"
  read -r now _ < "$QUILLMARCH_ROOT/run/rmsvc.pid"
  [ "$now" = "$service" ] || fail "$what: RMsvc was started again ($service -> $now)"
  [ ! -e "$QUILLMARCH_ROOT/dumps/RMsvc.dmp" ] || fail "$what: RMsvc wrote a crash dump"
  "$admin" status >/dev/null || fail "$what: qmadmin status after the damage"
  "$build/e2e/e2e_mode" monitor || fail "$what: switch to monitoring"
  "$build/e2e/e2e_mode" protect || fail "$what: switch back to protection"
  local took
  took=$(inspected_within 20) || fail "$what: requests are not inspected again within 20 s"
  echo "$what: every file the group may write; the service answered, modes switched, requests inspected again after ${took} s"
}
round "cut to nothing" truncate -s 0
round "filled with garbage" sh -c 'head -c "$(stat -c %s "$1")" /dev/urandom | dd of="$1" conv=notrunc,nocreat status=none' garbage
kill "$loader" 2>/dev/null || true

# The web module's workers went on too: no worker ended on a signal.
if grep -E "exit signal (Bus error|Segmentation fault)" "$QM_APACHE_RUNTIME/log/error.log"; then
  fail "an Apache worker ended on a fault"
fi
