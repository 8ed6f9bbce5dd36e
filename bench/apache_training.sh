#!/usr/bin/env bash
# Training through Apache at a busy site's pace: QM_BENCH_RATE requests a
# second (2,000 by default) for QM_BENCH_SECONDS (60) into the protected site
# in training mode, with no record limit and duplicates skipped, then the
# same requests at the same pace into plain Apache:
#
#   bench/apache_training.sh [BUILD_DIR]      (root; BUILD_DIR defaults to build/)
#
# The requests are GETs of a generated site: QM_BENCH_DISTINCT (20,000)
# requests that training stores as records of their own (their duplicate
# keys, as `qmcheck --keys` gives them, differ), each sent again with other
# query strings that training skips as duplicates, shuffled. After the run
# the script waits until the service has stored what the module queued,
# stops Apache (the module logs its final counters) and checks that no
# queued event or hand-over was dropped and that the training database
# holds exactly one record per distinct key sent (the readiness probe's
# own request among them). A key is two numbers of a few tens of thousands
# each, so distinct paths share keys: the keys are counted, not the paths.
#
# Prints
#   ratio e2e_training_requests_per_s      (the pace reached; higher is better)
#   ratio e2e_training_dropped             (queued events and hand-overs dropped)
#   ratio e2e_training_stored_vs_distinct  (records stored per distinct key; 1)
#   ratio e2e_training_catch_up_s          (seconds the store took after the last request)
#   ratio e2e_training_rmsvc_cpu_us        (RMsvc's CPU time per request, microseconds)
#   ratio e2e_training_apache_cpu_us       (Apache's, with the module)
#   ratio e2e_training_apache_cpu_vs_plain (Apache's CPU per request over plain Apache's)
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
rate=${QM_BENCH_RATE:-2000} seconds=${QM_BENCH_SECONDS:-60} distinct=${QM_BENCH_DISTINCT:-20000}
threads=2 connections=64
installs=(ours)
# shellcheck source=apache_lib.sh
. "$src/bench/apache_lib.sh"
bench_begin apache2 wrk curl sqlite3
echo "load before the run: $(uptime)"

# ---- The requests: distinct keys first, then the repeats, shuffled.
total=$((rate * seconds))
python3 - "$distinct" > "$base/candidates.txt" <<'PY'
import random, sys
rng = random.Random(52)
sections = "shop blog news help docs account forum events media careers support catalog store".split()
words = ("anchor rope paint fittings cleat shackle enamel varnish keel rudder mooring sail mast "
         "boom winch hull deck cabin chart compass harbour tide wind knot line block").split()
exts = ["html", "php", "aspx", "jsp", ""]
seen = set()
while len(seen) < int(sys.argv[1]) * 2:  # more than needed: some keys coincide
    parts = [rng.choice(sections)] + [rng.choice(words) + str(rng.randint(1, 9999))
                                      for _ in range(rng.randint(1, 3))]
    ext = rng.choice(exts)
    path = "/" + "/".join(parts) + ("." + ext if ext else "")
    if path not in seen:
        seen.add(path)
        print("GET %s 127.0.0.1" % path)
PY
"$build/tools/qmcheck/qmcheck" --keys < "$base/candidates.txt" > "$base/candidate-keys.txt"
python3 - "$distinct" "$total" "$base/candidate-keys.txt" > "$base/requests.txt" <<'PY'
import random, sys
distinct, total, keys = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(53)
chosen, seen = [], set()
for line in open(keys):
    client, user, target, params, method, path = line.split()[:6]
    if (target, params) not in seen:
        seen.add((target, params))
        chosen.append(path)
    if len(chosen) == distinct:
        break
if len(chosen) < distinct:
    sys.exit("only %d distinct keys among the candidates" % len(chosen))
params = "id page sort q lang ref view".split()
lines = ["GET " + p for p in chosen]
while len(lines) < total:
    p = rng.choice(chosen)
    query = "&".join("%s=%d" % (n, rng.randint(1, 99999)) for n in rng.sample(params, rng.randint(1, 3)))
    lines.append("GET %s?%s" % (p, query))
rng.shuffle(lines)
print("\n".join(lines))
PY
# What training must store: one record per distinct key of what is sent,
# the readiness probe's "GET /index.html" included (the page Apache serves
# for "/", as start_apache asks for it: the module sees that name).
expected=$( (echo "GET /index.html 127.0.0.1"; sed 's/$/ 127.0.0.1/' "$base/requests.txt") |
  "$build/tools/qmcheck/qmcheck" --keys | awk '{ print $1, $2, $3, $4 }' | sort -u | wc -l)
paced_lua "$base/paced.lua" "$rate" "$base/requests.txt" "$threads"

# ---- Training through the protected site.
start_ours_training
# The engine is ready once the probe's own request is stored.
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$ours/index.html"
  [ "$(stored_now)" -ge 1 ] && break
  sleep 0.2
done
[ "$(stored_now)" -ge 1 ] || die "training stores nothing"
run_paced() {  # run_paced PORT: wrk's requests per second
  wrk -t"$threads" -c"$connections" -d"${seconds}s" -s "$base/paced.lua" "http://127.0.0.1:$1" |
    tee -a "$base/wrk.txt" | awk '/^Requests\/sec:/ { print $2 }'
}
cpu0_r=$(rmsvc_cpu ours) cpu0_a=$(apache_cpu ours)
reached=$(run_paced "$ours")
sent_end=$(date +%s.%N)
# The store catches up: the count stops moving for 2 s (5 minutes at most).
last=-1 still=0 caught=$sent_end
for _ in $(seq 1 1500); do
  now=$(stored_now)
  if [ "$now" -eq "$last" ]; then still=$((still + 1)); else still=0; last=$now; caught=$(date +%s.%N); fi
  [ "$still" -ge 10 ] && break
  sleep 0.2
done
cpu2_r=$(rmsvc_cpu ours) cpu2_a=$(apache_cpu ours)
stop_apaches
# Each Apache child's module logs its counters as it ends: the last line of
# each process counts.
read -r children _ _ queue_drops handover_drops < <(module_counters "$base/ours/root/log/Brackwater.log")
[ "$children" -gt 0 ] || die "the module logged no final counters"
echo "module: $children processes, $queue_drops queued events and $handover_drops hand-overs dropped"
stored=$(stored_now)
dupkeys=$(sqlite3 "$db" "SELECT count(*) FROM (SELECT e3.FSNumVal, e4.FSNumVal FROM Elements e3, Elements e4
  WHERE e3.OrgName = 'Target' AND e4.OrgName = 'Parameters' AND e3.VectorID = e4.VectorID
  GROUP BY e3.FSNumVal, e4.FSNumVal HAVING count(*) > 1)")
echo "training: $stored records stored, $expected distinct keys sent, $dupkeys keys stored twice"
echo "training: RMsvc CPU $(python3 -c "print(round($cpu2_r - $cpu0_r, 2))") s, Apache CPU $(python3 -c "print(round($cpu2_a - $cpu0_a, 2))") s"

# ---- Plain Apache at the same pace.
start_apache plain plain.conf
cpu0_p=$(apache_cpu plain)
reached_plain=$(run_paced "$plain")
cpu1_p=$(apache_cpu plain)
stop_apaches
echo "plain: $reached_plain requests/s"

python3 - <<PY
sent = $reached * $seconds
sent_plain = $reached_plain * $seconds
def ratio(name, value):
    print("ratio %s %.4f" % (name, value))
ratio("e2e_training_requests_per_s", $reached)
ratio("e2e_training_dropped", $queue_drops + $handover_drops)
ratio("e2e_training_stored_vs_distinct", $stored / $expected)
ratio("e2e_training_catch_up_s", max(0.0, $caught - $sent_end))
ratio("e2e_training_rmsvc_cpu_us", ($cpu2_r - $cpu0_r) / sent * 1e6)
ratio("e2e_training_apache_cpu_us", ($cpu2_a - $cpu0_a) / sent * 1e6)
ratio("e2e_training_apache_cpu_vs_plain", (($cpu2_a - $cpu0_a) / sent) / (($cpu1_p - $cpu0_p) / sent_plain))
PY
[ "$queue_drops" -eq 0 ] && [ "$handover_drops" -eq 0 ] || die "queued events or hand-overs were dropped"
[ "$dupkeys" -eq 0 ] || die "a duplicate was stored"
[ "$stored" -eq "$expected" ] || die "$stored records stored, $expected distinct keys sent"
