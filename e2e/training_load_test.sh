#!/usr/bin/env bash
# Training under load: requests sent through Apache as fast as sixteen
# clients go, each distinct request (by training's duplicate key, as
# `qmcheck --keys` gives it) three times with other query strings. Training
# must store exactly one record per distinct key, and the web module must
# drop no queued event and no hand-over (its final counters, logged as
# Apache stops).
#
#   training_load_test.sh BUILD_DIR SOURCE_DIR
#
# Exit 77 (skipped) without root or Apache.
set -euo pipefail
build=$1 src=$2
e2e_name=trload
source "$src/e2e/e2e_lib.sh"
"$build/tools/qmadmin/qmadmin" set-limit 0 >/dev/null || fail "no training limit"
"$build/e2e/e2e_mode" training || fail "switch to training"
start_apache
db=$QUILLMARCH_ROOT/db/RMDB.sqlite
stored() { python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('select count(*) from Vectors').fetchone()[0])" "$db" 2>/dev/null || echo 0; }
# The engine is ready once the probe's own request is stored.
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/"
  [ "$(stored)" -ge 1 ] && break
  sleep 0.2
done
[ "$(stored)" -ge 1 ] || fail "training stores nothing"

work=$base/work
mkdir -p "$work"
python3 > "$work/candidates.txt" <<'PY'
import random
rng = random.Random(7)
for i in range(700):
    print("GET /%s/%s%d.html 127.0.0.1" % (rng.choice(["shop", "news", "help"]),
                                            rng.choice(["rope", "sail", "keel"]), i))
PY
"$build/tools/qmcheck/qmcheck" --keys < "$work/candidates.txt" > "$work/keys.txt"
python3 - "$work/keys.txt" > "$work/requests.txt" <<'PY'
import random, sys
rng = random.Random(8)
seen, paths = set(), []
for line in open(sys.argv[1]):
    f = line.split()
    if (f[2], f[3]) not in seen and len(paths) < 400:
        seen.add((f[2], f[3]))
        paths.append(f[5])
lines = [p for p in paths] + ["%s?id=%d" % (p, rng.randint(1, 9999)) for p in paths for _ in range(2)]
rng.shuffle(lines)
print("\n".join(lines))
PY
expected=$( (echo "GET / 127.0.0.1"; sed 's/^/GET /; s/$/ 127.0.0.1/' "$work/requests.txt") |
  "$build/tools/qmcheck/qmcheck" --keys | awk '{ print $1, $2, $3, $4 }' | sort -u | wc -l)
python3 - "$port" "$work/requests.txt" <<'PY' || fail "requests failed"
import concurrent.futures, http.client, sys
port, paths = int(sys.argv[1]), [l.strip() for l in open(sys.argv[2]) if l.strip()]
def send(chunk):
    conn, failed = http.client.HTTPConnection("127.0.0.1", port, timeout=30), 0
    for p in chunk:
        try:
            conn.request("GET", p)
            conn.getresponse().read()
        except (OSError, http.client.HTTPException):
            failed += 1
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.close()
    return failed
with concurrent.futures.ThreadPoolExecutor(16) as pool:
    failed = sum(pool.map(send, [paths[i::16] for i in range(16)]))
sys.exit(failed > 0)
PY
# Everything queued is stored: the count stops moving (a minute at most).
last=-1 still=0
for _ in $(seq 1 300); do
  now=$(stored)
  if [ "$now" -eq "$last" ]; then still=$((still + 1)); else still=0; last=$now; fi
  [ "$still" -ge 10 ] && break
  sleep 0.2
done
stop_apache
# Each module process logs its final counters as it ends.
finals=$(grep "requests passed uninspected, .* queued events dropped, .* hand-overs" \
  "$QUILLMARCH_ROOT/log/Brackwater.log" || true)
echo "module: ${finals//*| /}"
echo "training: $(stored) records stored, $expected distinct keys sent"
[ -n "$finals" ] || fail "the module logged no final counters"
if grep -qE ", [1-9][0-9]* queued events dropped|dropped, [1-9][0-9]* hand-overs" <<<"$finals"; then
  fail "the module dropped events"
fi
[ "$(stored)" -eq "$expected" ] || fail "$(stored) records stored for $expected distinct keys"
echo "PASS"
