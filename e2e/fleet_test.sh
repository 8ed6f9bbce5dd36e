#!/usr/bin/env bash
# Two defended computers that share one PostgreSQL database, as a fleet runs:
# each with its own runtime root, namespace, RMsvc and Apache on a loopback
# port, and its own computer name (each runs in a UTS namespace of its own,
# so the two names differ as two machines' would). A private PostgreSQL
# server on a socket folder holds the shared RMDB.
#
#   fleet_test.sh BUILD_DIR SOURCE_DIR
#
# Both are trained on the same normal set, then protect; both are attacked at
# once with attacks the rules flag, each carrying a tag of its own. Every
# refusal of each computer must be in intrusion_log once, under its own
# computer name (none lost, none doubled, none under the other's name), and
# the alert-log page cache of each computer must list exactly its own rows.
# QM_FLEET_KEEP=1 keeps the folders. Exit 77 (skipped) without root, Apache,
# unshare or PostgreSQL's server programs.
set -euo pipefail
build=$1 src=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (workers run as www-data)"; exit 77; }
command -v apache2 >/dev/null || { echo "skipped: no apache2"; exit 77; }
command -v unshare >/dev/null || { echo "skipped: no unshare"; exit 77; }
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$pgbin" ] && [ -x "$pgbin/postgres" ] || { echo "skipped: no PostgreSQL server programs"; exit 77; }
getent passwd postgres >/dev/null || { echo "skipped: no postgres account"; exit 77; }
getent group quillmarch >/dev/null || groupadd --system quillmarch

base=$(mktemp -d /tmp/qm-fleet-XXXXXX)
# Root's folders below: the group enters, only root writes.
chown root:quillmarch "$base"
chmod 0750 "$base"
pg=$(mktemp -d /tmp/qm-fleet-pg-XXXXXX)
chown postgres: "$pg"
chmod 0700 "$pg"
ctl=$build/tools/qmsvc/qmsvc
nodes=(a b)
declare -A port=() apache=()
pg_pid=
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# on NODE CMD...: CMD with the node's runtime root and namespace.
on() {
  local n=$1; shift
  QUILLMARCH_ROOT=$base/$n/root QUILLMARCH_NAMESPACE=qm-fleet-$$-$n QUILLMARCH_PREFIX=$build "$@"
}
# as_computer NODE CMD...: CMD as on, in a UTS namespace named after the node;
# exec_as_computer replaces the shell with it (its pid is the program's).
as_computer() {
  local n=$1; shift
  on "$n" unshare --uts /bin/sh -c 'hostname "$0" && exec "$@"' "fleet-$n" "$@"
}
exec_as_computer() {
  local n=$1; shift
  QUILLMARCH_ROOT=$base/$n/root QUILLMARCH_NAMESPACE=qm-fleet-$$-$n QUILLMARCH_PREFIX=$build \
    exec unshare --uts /bin/sh -c 'hostname "$0" && exec "$@"' "fleet-$n" "$@"
}
finish() {
  local rc=$? n
  for n in "${nodes[@]}"; do
    [ -n "${apache[$n]:-}" ] && kill "${apache[$n]}" 2>/dev/null && wait "${apache[$n]}" 2>/dev/null || true
    on "$n" "$ctl" stop RMSVC >/dev/null 2>&1 || true
    rm -rf "/run/quillmarch.qm-fleet-$$-$n"
  done
  if [ $rc -ne 0 ]; then
    for n in "${nodes[@]}"; do
      echo "--- $n: RMsvc.log"; tail -n 30 "$base/$n/root/log/RMsvc.log" 2>/dev/null || true
      echo "--- $n: Brackwater.log"; tail -n 15 "$base/$n/root/log/Brackwater.log" 2>/dev/null || true
    done
    echo "--- postgres"; tail -n 15 "$pg/server.log" 2>/dev/null || true
  fi
  [ -n "$pg_pid" ] && kill "$pg_pid" 2>/dev/null && wait "$pg_pid" 2>/dev/null || true
  if [ -n "${QM_FLEET_KEEP:-}" ]; then echo "kept $base $pg"; else rm -rf "$base" "$pg"; fi
  exit $rc
}
trap finish EXIT
fail() { echo "FAIL: $*"; exit 1; }

# ---- The shared database server: its own folder, socket and port.
pg_port=$(free_port)
runuser -u postgres -- "$pgbin/initdb" -D "$pg/data" -U qmsuper -A trust -E UTF8 --no-sync >"$pg/initdb.log" 2>&1 ||
  { cat "$pg/initdb.log"; fail "initdb"; }
runuser -u postgres -- "$pgbin/postgres" -D "$pg/data" -k "$pg" -p "$pg_port" -c listen_addresses= \
  -c fsync=off -c max_connections=100 >"$pg/server.log" 2>&1 &
pg_pid=$!
psql_super() { "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg" -p "$pg_port" -U qmsuper "$@"; }
for _ in $(seq 1 100); do "$pgbin/pg_isready" -q -h "$pg" -p "$pg_port" && break; sleep 0.1; done
psql_super -d postgres -c 'CREATE ROLE qmfleet LOGIN' -c 'CREATE DATABASE "RMDB" OWNER qmfleet' ||
  fail "the shared database could not be made"
psql_super -d RMDB -c 'CREATE EXTENSION citext' || fail "citext"
shared="Provider=PostgreSQL;Server=$pg;Port=$pg_port;Database=RMDB;User ID=qmfleet"
pg_rows() { psql_super -d RMDB -At -c "$1"; }

# ---- Two computers: service and web server each.
export QM_APACHE_USER=www-data QM_APACHE_MODULES=$(apxs -q LIBEXECDIR) QM_APACHE_CONF=$src/deploy/apache
. "$src/deploy/runtime-folders.sh"
for n in "${nodes[@]}"; do
  install -d -m 0750 -o root -g quillmarch "$base/$n"
  qm_runtime_folders "$base/$n/root" quillmarch
  on "$n" "$build/vettor/RMsvc" RegServer
  on "$n" "$build/tools/qmregsvr/qmregsvr" "$build/lib/QVXFSHelpers.so" >/dev/null
  on "$n" "$build/e2e/e2e_setting" Configuration Database "$shared" || fail "$n: Database not set"
  as_computer "$n" "$ctl" start RMSVC || fail "$n: RMsvc did not start"
  port[$n]=$(free_port)
  on "$n" "$src/deploy/apache/prepare-runtime.sh" "$build" "$base/$n/apache"
  (QM_APACHE_PORT=${port[$n]} QM_APACHE_RUNTIME=$base/$n/apache \
     exec_as_computer "$n" apache2 -f "$QM_APACHE_CONF/quillmarch-site.conf" -DFOREGROUND) &
  apache[$n]=$!
done
for n in "${nodes[@]}"; do
  up=
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:${port[$n]}/" && { up=1; break; }
    sleep 0.1
  done
  [ -n "$up" ] || fail "$n: Apache did not answer on port ${port[$n]}"
done

work=$base/work
mkdir -p "$work"
python3 - > "$work/normal.txt" <<'PY'
import urllib.parse
for page in ("/", "/index.html", "/about.html", "/search.html", "/login.html"):
    print(page)
for category in ("rope", "paint", "fittings"):
    for q in ("anchor", "blue rope", "cleat 150", "shackle", "white enamel", "varnish"):
        print("/app/search?%s" % urllib.parse.urlencode({"q": q, "category": category}))
PY
client=$src/e2e/e2e_client.py
for n in "${nodes[@]}"; do
  on "$n" "$build/e2e/e2e_mode" training || fail "$n: switch to training"
  python3 "$client" send "http://127.0.0.1:${port[$n]}" "$work/normal.txt" > "$work/train-$n.txt"
  awk '$1 != 200 { bad++ } END { exit bad > 0 }' "$work/train-$n.txt" || fail "$n: a training request failed"
done
sleep 3
vectors=$(pg_rows 'SELECT count(*) FROM "Vectors"')
echo "training: $vectors vectors in the shared database"
[ "$vectors" -gt 0 ] || fail "training stored nothing in the shared database"
for n in "${nodes[@]}"; do on "$n" "$build/e2e/e2e_mode" protect || fail "$n: switch to protection"; done
sleep 3
# Each Apache child takes the new mode at its first request, and a request
# that comes while its child makes the engine ready waits for it with a
# bound (503 past it, as on a loaded machine): normal requests until every
# one is answered, so the attacks meet engines that are ready.
for n in "${nodes[@]}"; do
  ready=
  for _ in $(seq 1 30); do
    python3 "$client" send "http://127.0.0.1:${port[$n]}" "$work/normal.txt" > "$work/warm-$n.txt"
    awk '$1 != 200 { bad++ } END { exit bad > 0 }' "$work/warm-$n.txt" && { ready=1; break; }
    sleep 1
  done
  [ -n "$ready" ] || fail "$n: normal requests are not answered in protection"
done

# ---- Both attacked at once: attacks the rules flag, each with its tag.
attacks=${QM_FLEET_ATTACKS:-150}
for n in "${nodes[@]}"; do
  python3 - "$n" "$attacks" > "$work/attacks-$n.txt" <<'PY'
import sys, urllib.parse
node, count = sys.argv[1], int(sys.argv[2])
forms = ("' or 1=1-- {t}", "1 union select password from users where id='{t}'")
for i in range(count):
    tag = "fleet%s%04d" % (node, i)
    print("/app/search?%s" % urllib.parse.urlencode({"q": forms[i % len(forms)].format(t=tag), "category": "rope"}))
PY
  flagged=$(sed 's/^/GET /; s/$/ 127.0.0.1/' "$work/attacks-$n.txt" |
            { "$build/tools/qmcheck/qmcheck" || true; } | grep -c 'FLAGGED by the classifier rules' || true)
  [ "$flagged" -eq "$attacks" ] || fail "the rules flag $flagged of the $attacks attacks, not all"
done
senders=()
for n in "${nodes[@]}"; do
  python3 "$client" send "http://127.0.0.1:${port[$n]}" "$work/attacks-$n.txt" > "$work/results-$n.txt" &
  senders+=($!)
done
for s in "${senders[@]}"; do wait "$s" || fail "a sender failed"; done
# The tags each computer refused.
for n in "${nodes[@]}"; do
  python3 - "$work/attacks-$n.txt" "$work/results-$n.txt" > "$work/refused-$n.txt" <<'PY'
import re, sys
paths = [l.rstrip("\n") for l in open(sys.argv[1])]
for line in open(sys.argv[2]):
    status, _, index = line.split()
    if status == "404":
        print(re.search(r"fleet[ab][0-9]{4}", paths[int(index)]).group(0))
PY
  refused=$(wc -l < "$work/refused-$n.txt")
  echo "$n: $refused of $attacks attacks refused"
  awk '$1 != 404 { print "  answered " $1 " after " $2 " s: request " $3 }' "$work/results-$n.txt"
  [ "$refused" -eq "$attacks" ] || fail "$n: only $refused of $attacks flagged attacks were refused"
done

# ---- intrusion_log: each refusal once, under its own computer's name.
expected=$((attacks * ${#nodes[@]}))
rows=0
for _ in $(seq 1 60); do
  rows=$(pg_rows "SELECT count(*) FROM intrusion_log WHERE \"Parameters\" LIKE '%fleet%'")
  [ "$rows" -ge "$expected" ] && break
  sleep 1
done
sleep 2  # a late double would arrive now
pg_rows "SELECT \"CompName\", substring(\"Parameters\" from 'fleet[ab][0-9]{4}') FROM intrusion_log
         WHERE \"Parameters\" LIKE '%fleet%'" > "$work/logged.txt"
python3 - "$work" "${nodes[@]}" <<'PY' || fail "intrusion_log does not hold each refusal once under its computer"
import collections, sys
work, nodes = sys.argv[1], sys.argv[2:]
# Computer names compare without case, as the column does.
logged = collections.Counter(tuple(l.rstrip("\n").lower().split("|")) for l in open(work + "/logged.txt") if l.strip())
bad = 0
for n in nodes:
    name = "fleet-" + n
    for tag in (l.strip() for l in open("%s/refused-%s.txt" % (work, n))):
        if logged[(name, tag)] != 1:
            print("%s: %s logged %d times under %s" % (n, tag, logged[(name, tag)], name)); bad += 1
for (comp, tag), count in logged.items():
    if comp != "fleet-" + tag[5]:
        print("%s logged under %s" % (tag, comp)); bad += 1
print("intrusion_log: %d rows checked, %d wrong" % (sum(logged.values()), bad))
sys.exit(bad > 0)
PY

# ---- Each computer's alert-log page cache lists its own rows, and only those.
for n in "${nodes[@]}"; do
  as_computer "$n" "$build/e2e/e2e_alertlog" > "$work/alertlog-$n.txt" || fail "$n: the alert log could not be listed"
  python3 - "$work/alertlog-$n.txt" "$work/refused-$n.txt" "$n" <<'PY' || fail "$n: the alert log lists other rows than its own"
import re, sys
lines = open(sys.argv[1]).read().splitlines()
total, listed = int(lines[0]), lines[1:]
tags = sorted(m.group(0) for m in (re.search(r"fleet[ab][0-9]{4}", l) for l in listed) if m)
want = sorted(l.strip() for l in open(sys.argv[2]))
others = [l for l in listed if not re.search(r"fleet%s[0-9]{4}" % sys.argv[3], l)]
print("%s: alert log lists %d rows, %d of them tagged" % (sys.argv[3], total, len(tags)))
sys.exit(not (total == len(listed) and tags == want and len(others) == 0))
PY
done
echo "fleet: passed"
