#!/usr/bin/env bash
# Throughput, latency and CPU time per request of the protected site against
# plain Apache and against Apache with ModSecurity, same machine, same pages
# and MPM settings, access logs off in all, with a model of a real site's
# size:
#
#   bench/apache_e2e.sh [BUILD_DIR]      (root; BUILD_DIR defaults to build/)
#
# Four Apaches run side by side, each from its own runtime folder and port:
# plain (deploy/apache/plain.conf); ours, with mod_isapihost and Brackwater.so
# in protect mode (quillmarch-site.conf) and the default EngineFilter 5;
# ours2, the same with EngineFilter 2 (every request's text compared with the
# stored trusted texts); ModSecurity 2 with the Core Rule Set at paranoia
# level 1 (modsecurity.conf: the package's recommended configuration with
# SecRuleEngine On, no debug log). ours and ours2 are two installations (own
# runtime root, namespace and RMsvc) with the same model: ours is trained
# through Apache on a generated site of many paths, parameters and forms
# (QM_BENCH_TRAIN requests, 13,000 by default, enough for the 10,240 vectors
# a published model holds), and ours2 starts from a copy of that database.
# Both published models are checked to be full before measuring, and the
# modules' counters afterwards: no measured request passed uninspected.
#
# The measured requests are ones the model has not seen: a GET of one of
# QM_BENCH_PAGES (200) pages of the trained site (static copies of the
# sample page in every server's site folder, drawn anew for each request,
# so EngineFilter 2 finds its text anywhere in the stored texts), with a
# number drawn per request from a million and a word outside the training
# vocabulary as its parameters; and a 1 KB urlencoded POST of a form with
# the same kind of values to one of those pages. One request in ten is an
# attack the rules flag (a quote-or injection in a parameter), which ours
# refuses (404) and logs, and ModSecurity refuses (403): the refusal path is
# measured too.
#
# QM_BENCH_ROUNDS (7) rounds of QM_BENCH_SECONDS (10) each, the servers in
# turn within a round (wrk -t2 -c16); ours and ours2 start each run with an
# empty intrusion log (a full one skips what comes, which costs less than
# storing it). Printed per round and server: requests/s and p99 of GET and
# POST, the intrusions logged, and the CPU time (user + system) each
# server spent per request: Apache's processes (the parent with the
# children it reaped, and its live children), and for ours and ours2 their
# RMsvc as well, read from /proc around each run. Throughput and latency
# ratios are the median of the rounds' ratios, with their spread (min-max);
# CPU ratios are over all rounds together (CPU time per request moves less
# than throughput under other load, but every server's rises with it, and on
# a shared host other guests raise it too). The load average before the run
# is printed first. On a virtual machine the host may take processors from
# the guest while a round runs: each measured run's line gives the share of
# all processors' time the host took (the steal of /proc/stat), and a
# "steal" line its range over the run, so that a round whose throughput or
# p99 is off can be told from one whose server was slower.
#
# The p99 of those runs is taken with the machine near full (wrk sends
# the next request the moment an answer comes), where every server's extra
# CPU becomes waiting for a processor as well. So that this can be told
# apart, each round ends with a paced run of the GET mix sent at the same
# rate to plain404 and to ours: half of the rate plain Apache reached in
# that round (wrk sends to the millisecond, so a paced run's requests come
# in small bursts).
#
# The machine's pace moves between runs (on a virtual machine by 15 % or more
# from one 10-s run to the next, whichever server runs at that moment), and
# a ratio of two figures measured seconds apart moves with it. So each round
# also loads ours and plain at the same time (wrk -t2 -c8 each, the GET mix
# to both, then the POST mix, then ours2 and plain the same way): both see
# the same pace, which cancels in their ratios. These "side" ratios are the
# median of the rounds' ratios, with their spread; each server has half the
# connections it has alone, so their p99 is taken at half load each, on a
# machine as full as in the runs above.
#
# Prints (requests/s and p99 over plain's; CPU per request over plain's):
#   ratio e2e_get_vs_plain, e2e_post_vs_plain,
#   ratio e2e_filter2_get_vs_plain, e2e_filter2_post_vs_plain,
#   ratio e2e_modsec_get_vs_plain, e2e_modsec_post_vs_plain   (higher is better)
#   ratio e2e_p99_vs_plain, e2e_post_p99_vs_plain,
#   ratio e2e_filter2_p99_vs_plain                           (lower is better)
#   ratio e2e_cpu_get_vs_plain, e2e_cpu_post_vs_plain,
#   ratio e2e_cpu_filter2_get_vs_plain, e2e_cpu_filter2_post_vs_plain,
#   ratio e2e_cpu_modsec_get_vs_plain, e2e_cpu_modsec_post_vs_plain
#   ratio e2e_plain_vs_one_child_get, e2e_plain_vs_one_child_post
# each throughput and latency ratio followed by a "spread" line. The last
# two compare plain Apache as common.conf runs it with plain1, the same
# site as the previous edition ran it (one child of 64 threads), measured
# in the same rounds, so the capacity change shows. For comparison, not as
# targets: ours against plain404, plain Apache (the same server) sent the
# same requests with each attack's path made one that does not exist, so it
# answers one in ten with its own 404 as ours does a refusal:
#   ratio e2e_cpu_get_vs_plain404, e2e_cpu_post_vs_plain404,
#   ratio e2e_cpu_plain404_get_vs_plain, e2e_cpu_plain404_post_vs_plain
#   ratio e2e_get_vs_plain404, e2e_post_vs_plain404       (with spread)
#   ratio e2e_paced_p99_vs_plain404                         (with spread)
# and side by side (each with its spread):
#   ratio e2e_side_cpu_get_vs_plain, e2e_side_cpu_post_vs_plain,
#   ratio e2e_side_cpu_filter2_get_vs_plain, e2e_side_cpu_filter2_post_vs_plain,
#   ratio e2e_side_get_vs_plain, e2e_side_post_vs_plain,
#   ratio e2e_side_filter2_get_vs_plain, e2e_side_filter2_post_vs_plain,
#   ratio e2e_side_p99_vs_plain, e2e_side_post_p99_vs_plain,
#   ratio e2e_side_filter2_p99_vs_plain, e2e_side_filter2_post_p99_vs_plain
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
rounds=${QM_BENCH_ROUNDS:-7} seconds=${QM_BENCH_SECONDS:-10} train=${QM_BENCH_TRAIN:-13000}
pages=${QM_BENCH_PAGES:-200}
installs=(ours ours2)
# shellcheck source=apache_lib.sh
. "$src/bench/apache_lib.sh"
echo "load before the run: $(uptime)"
bench_begin apache2 wrk curl sqlite3 libapache2-mod-security2 modsecurity-crs

# ModSecurity's recommended configuration as the package ships it, with the
# rule engine on, its audit log beside Apache's logs, the Unicode map by its
# full path.
modsec_setup() {
  sed -e 's/^SecRuleEngine .*/SecRuleEngine On/' \
      -e "s|^SecAuditLog .*|SecAuditLog $base/apache-modsec/log/modsec_audit.log|" \
      -e 's|^SecUnicodeMapFile unicode.mapping|SecUnicodeMapFile /etc/modsecurity/unicode.mapping|' \
      /etc/modsecurity/modsecurity.conf-recommended > "$base/apache-modsec/modsecurity-recommended.conf"
  grep -q '^SecRuleEngine On$' "$base/apache-modsec/modsecurity-recommended.conf"
  site_pages modsec
}

# ---- The model: a generated site through the real training path of ours.
python3 - "$train" > "$base/train.txt" <<'PY'
import random, sys
import urllib.parse
# Sections, categories, items and pages with their parameters, a tenth of
# them forms posted.
count = int(sys.argv[1])
rng = random.Random(46)
sections = ("shop blog news help docs account forum events media careers support api/v1 api/v2 "
            "catalog store library").split()
words = ("anchor rope paint fittings cleat shackle enamel varnish keel rudder mooring sail mast boom "
         "winch hull deck cabin chart compass harbour tide wind knot line block pulley hatch").split()
exts = ["html", "php", "aspx", "jsp", ""]
params = "id page sort q category color size lang ref year month tag user view limit offset".split()
print("GET /index.html?page=2&sort=asc")
seen = set()
while len(seen) < count:
    parts = [rng.choice(sections)] + [rng.choice(words) + (str(rng.randint(1, 999)) if rng.random() < 0.6 else "")
                                      for _ in range(rng.randint(1, 3))]
    ext = rng.choice(exts)
    path = "/" + "/".join(parts) + ("." + ext if ext else "")
    if path in seen:
        continue
    seen.add(path)
    if rng.random() < 0.1:
        body = urllib.parse.urlencode([("user", rng.choice(words)), ("comment", " ".join(rng.sample(words, 5)))])
        print("POST %s %s" % (path, body))
    else:
        query = urllib.parse.urlencode([(n, rng.choice(words) if rng.random() < 0.5 else str(rng.randint(1, 5000)))
                                        for n in rng.sample(params, rng.randint(0, 4))])
        print("GET %s%s" % (path, "?" + query if query else ""))
PY
site_pages() {  # site_pages NAME: the measured pages in that Apache's site
  local p
  while read -r p; do
    install -D -m 0640 -o root -g quillmarch "$base/apache-$1/site/index.html" "$base/apache-$1/site$p"
  done < "$base/pages.txt"
  find "$base/apache-$1/site" -type d -exec chown root:quillmarch {} + -exec chmod 0750 {} +
}
ours_setup() { site_pages ours; }
ours2_setup() { site_pages ours2; }
plain_setup() { site_pages plain; }
plain1_setup() { site_pages plain1; }

start_ours_training
python3 - "$ours" "$base/train.txt" <<'PY' || die "training requests failed"
import concurrent.futures, http.client, sys
port = int(sys.argv[1])
lines = [l.rstrip("\n").split(" ", 2) for l in open(sys.argv[2]) if l.strip()]
def send(chunk):
    conn, failed = http.client.HTTPConnection("127.0.0.1", port, timeout=60), 0
    for line in chunk:
        try:
            if line[0] == "POST":
                conn.request("POST", line[1], line[2], {"Content-Type": "application/x-www-form-urlencoded"})
            else:
                conn.request("GET", line[1])
            conn.getresponse().read()
        except (OSError, http.client.HTTPException):
            failed += 1
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.close()
    return failed
with concurrent.futures.ThreadPoolExecutor(8) as pool:
    failed = sum(pool.map(send, [lines[i::8] for i in range(8)]))
sys.exit(failed > 0)
PY
# Until the stored count has not moved for 4 s (10 minutes at most).
last=-1 still=0
for _ in $(seq 1 600); do
  now=$(stored_now)
  if [ "$now" -eq "$last" ]; then still=$((still + 1)); else still=0; last=$now; fi
  [ "$still" -ge 4 ] && break
  sleep 1
done
stored=$(stored_now)
echo "training: $stored vectors stored"
[ "$stored" -ge 10240 ] || die "the model holds $stored vectors, fewer than the 10,240 a published model holds"
# The measured pages: GET pages of the published model (its first 10,240
# vectors), drawn from all of it (so none is the first text EngineFilter 2
# looks at), each a file in every server's site.
sqlite3 "$db" "SELECT e.OrgStrVal FROM Elements e, Vectors v, Elements o WHERE e.VectorID = v.ID
  AND o.VectorID = v.ID AND e.OrgName = 'Target' AND o.OrgName = 'Operation' AND o.OrgStrVal = 'GET'
  AND v.ID IN (SELECT ID FROM Vectors ORDER BY ID LIMIT 10240)" |
  python3 -c '
import random, sys
paths = sorted({l.strip() for l in sys.stdin if "." in l.strip().rsplit("/", 1)[-1]})
print("\n".join(random.Random(52).sample(paths, int(sys.argv[1]))))' "$pages" > "$base/pages.txt"
# ours again, in protect mode from its start, so that its counters speak of
# the measured rounds only (the log from here on).
stop_apache ours
ours_log_from=$(stat -c %s "$base/ours/root/log/Brackwater.log")

# ---- ours2: the same model, EngineFilter 2.
sqlite3 "$db" ".backup '$base/ours2/root/db/RMDB.sqlite'"
chown root:quillmarch "$base/ours2/root/db/RMDB.sqlite"
chmod 0660 "$base/ours2/root/db/RMDB.sqlite"
on ours2 "$build/e2e/e2e_setting" Policy EngineFilter dword:2 || die "EngineFilter not set"
start_service ours2
for i in "${installs[@]}"; do on "$i" "$build/e2e/e2e_mode" protect || die "$i: switch to protection"; done
start_apache ours quillmarch-site.conf ours_setup ours
start_apache ours2 quillmarch-site.conf ours2_setup ours2
start_apache plain plain.conf plain_setup
# Plain Apache as the last round's configuration had it (one child of 64
# threads), beside the current one, so the capacity change is visible.
apache_args=(-c "ServerLimit 1" -c "StartServers 1" -c "ThreadsPerChild 64" -c "ThreadLimit 64"
             -c "MaxRequestWorkers 64" -c "MinSpareThreads 1" -c "MaxSpareThreads 64")
start_apache plain1 plain.conf plain1_setup
apache_args=()
start_apache modsec modsecurity.conf modsec_setup
sleep 3
for i in "${installs[@]}"; do
  published=
  for _ in $(seq 1 60); do
    published=$(on "$i" "$build/e2e/e2e_model" 2>/dev/null || true)
    [ "${published%% *}" = 10240 ] && break
    sleep 1
  done
  echo "$i: published model: ${published:-none} (vectors texts)"
  [ "${published%% *}" = 10240 ] || die "$i: the published model is not full"
done

# ---- The measured requests (wrk scripts): unseen values, one in ten an attack.
first_page=$(head -n 1 "$base/pages.txt")
lua_requests() {  # lua_requests FILE METHOD [PREFIX]: PREFIX before an attack's path
  {
    printf 'local pages = {\n'
    sed 's/.*/  "&",/' "$base/pages.txt"
    printf '}\n'
    cat <<LUA
-- Words no training request holds.
local words = {"zeppelin", "quasar", "marmalade", "obelisk", "tundra", "saxophone", "glacier",
               "velvet", "origami", "nebula", "cobalt", "falafel", "yodel", "kumquat", "fjord"}
local method, counter, missing = "$2", 0, "${3:-}"
local filler = string.rep("x", 900)
function setup(thread)
  thread:set("seed", math.random(1, 2000000000))
end
function init(args)
  math.randomseed(seed)
end
function request()
  counter = counter + 1
  local page = pages[math.random(#pages)]
  local n = math.random(1, 1000000)
  local word = words[math.random(#words)]
  local attack = counter % 10 == 0
  if attack then page = missing .. page end
  if method == "GET" then
    local q = attack and ("q=" .. n .. "%27%20or%201=1--") or ("page=" .. n .. "&sort=" .. word)
    return wrk.format("GET", page .. "?" .. q)
  end
  local body = "user=" .. word .. "&id=" .. n .. "&comment=" .. (attack and (n .. "%27%20or%201=1--") or word) ..
               "&password=" .. filler
  return wrk.format("POST", page, {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
end
LUA
  } > "$1"
}
lua_requests "$base/get.lua" GET
lua_requests "$base/post.lua" POST
# The same requests with each attack sent to a page that does not exist, for
# plain404: plain Apache answering the same one in ten with its own 404, the
# answer ours gives a refused request.
lua_requests "$base/get404.lua" GET /no-such-folder
lua_requests "$base/post404.lua" POST /no-such-folder
# paced_requests FROM TO: FROM's requests at a rate, wrk's arguments after
# "--" being the rate over all threads and the number of threads. Each thread
# keeps its own schedule of send times (to the millisecond, wrk's delay); a
# late request goes at once.
paced_requests() {
  {
    cat "$1"
    cat <<'LUA'
function init(args)
  math.randomseed(seed)
  interval = tonumber(args[2]) * 1000 / tonumber(args[1])
end
LUA
    lua_pacing
  } > "$2"
}
paced_requests "$base/get.lua" "$base/paced-get.lua"
paced_requests "$base/get404.lua" "$base/paced-get404.lua"
# check CONFIG: a benign GET and POST answered 200, an attack as CONFIG
# answers it (ours refuses once its engine is ready: asked again for up to
# a minute). warmup counts the requests sent.
warmup=0
check() {
  local port=${!1} g p a want=200 _
  case $1 in ours|ours2) want=404 ;; modsec) want=403 ;; esac
  for _ in $(seq 1 120); do
    g=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$first_page?page=7&sort=zebra")
    p=$(curl -s -o /dev/null -w '%{http_code}' -d "user=yodel&id=7" "http://127.0.0.1:$port$first_page")
    a=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$first_page?q=7%27%20or%201=1--")
    warmup=$((warmup + 3))
    [ "$g" = 200 ] && [ "$p" = 200 ] && [ "$a" = "$want" ] && return 0
    sleep 0.5
  done
  die "$1 on port $port answers GET $g, POST $p, attack $a (not 200, 200, $want)"
}
for cfg in plain plain1 ours ours2 modsec; do check "$cfg"; done
# Every child of ours and ours2 judges: bursts of attacks over wrk's
# connections until all of one burst are refused (a minute at most).
lua_attacks() {
  sed 's/local attack = counter % 10 == 0/local attack = true/' "$base/get.lua" > "$base/attacks.lua"
}
lua_attacks
for cfg in ours ours2; do
  ready=
  for _ in $(seq 1 30); do
    out=$(wrk -t2 -c16 -d2s -s "$base/attacks.lua" "http://127.0.0.1:${!cfg}")
    sent=$(awk '/requests in/ { print $1 }' <<<"$out")
    refused=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' <<<"$out")
    warmup=$((warmup + sent))
    [ "${refused:-0}" -eq "$sent" ] && { ready=1; break; }
  done
  [ -n "$ready" ] || die "$cfg: some of its processes still let attacks pass"
done
# QM_BENCH_HOLD=1: the servers stay up for a profiler, their ports and the
# request scripts printed, until the script is stopped.
if [ -n "${QM_BENCH_HOLD:-}" ]; then
  echo "holding: plain $plain, plain1 $plain1, ours $ours, ours2 $ours2, modsec $modsec;" \
       "scripts $base/get.lua $base/post.lua"
  while sleep 3600; do :; done
fi

# ---- The measured rounds.
ms() {  # ms TIME: wrk's latency (us, ms or s) in milliseconds
  python3 -c "import re,sys; v,u=re.match(r'([0-9.]+)(us|ms|s)$',sys.argv[1]).groups(); print(float(v)*{'us':0.001,'ms':1,'s':1000}[u])" "$1"
}
server_cpu() {  # server_cpu CONFIG: CPU seconds of its Apache and of its RMsvc (0 for none)
  case $1 in
    ours|ours2) echo "$(apache_cpu "$1") $(rmsvc_cpu "$1")" ;;
    *) echo "$(apache_cpu "$1") 0" ;;
  esac
}
# The intrusion log keeps at most 100,000 rows and then skips what comes
# (cheaper than storing it): ours and ours2 start each run with an empty
# log, so every run measures refusals stored, as a site with room has them.
clear_log() {  # clear_log CONFIG
  case $1 in
    ours|ours2) sqlite3 -cmd ".timeout 10000" "$base/$1/root/db/RMDB.sqlite" "DELETE FROM intrusion_log" ;;
  esac
}
logged() {  # logged CONFIG: the rows of its intrusion log (0 for the others)
  case $1 in
    ours|ours2) sqlite3 -cmd ".timeout 10000" "$base/$1/root/db/RMDB.sqlite" "SELECT count(*) FROM intrusion_log" ;;
    *) echo 0 ;;
  esac
}
# machine_ticks: all processors' time and the part the host stole from
# this guest, in clock ticks since boot.
machine_ticks() {
  awk '$1 == "cpu" { t = 0; for (i = 2; i <= 9; i++) t += $i; print t, $9; exit }' /proc/stat
}
settle_log() {  # settle_log CONFIG: until what its service queued is written
  # (the log's rows unchanged over 0.3 s; 30 s at most)
  local n last=-1 _
  for _ in $(seq 1 100); do
    n=$(logged "$1")
    [ "$n" = "$last" ] && break
    last=$n
    sleep 0.3
  done
}
wrk_figures() {  # wrk_figures: "<requests/s> <p99 ms> <requests>" of wrk's report on stdin
  local out
  out=$(cat)
  printf '%s %s %s\n' "$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")" \
    "$(ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")" "$(awk '/requests in/ { print $1 }' <<<"$out")"
}
run_paced() {  # run_paced CONFIG LUA RATE: "<requests/s> <p99 ms>" of the GET mix at RATE
  local rps p99 _
  clear_log "$1"
  read -r rps p99 _ < <(wrk -t2 -c16 -d"${seconds}s" --latency -s "$2" "http://127.0.0.1:${!1}" -- "$3" 2 |
                        wrk_figures)
  settle_log "$1"
  printf '%s %s\n' "$rps" "$p99"
}
run_side() {  # run_side CONFIG LUA PLAIN_LUA: CONFIG and plain loaded at once (wrk -t2 -c8 each)
  # "<plain requests> <plain p99 ms> <plain CPU s> <CONFIG's requests> <its p99 ms> <its CPU s>"
  local a0 r0 p0 a1 r1 p1 n n99 sn s99 _
  clear_log "$1"
  read -r a0 r0 < <(server_cpu "$1")
  read -r p0 _ < <(server_cpu plain)
  wrk -t2 -c8 -d"${seconds}s" --latency -s "$3" "http://127.0.0.1:${plain}" > "$base/side-plain.out" &
  wrk -t2 -c8 -d"${seconds}s" --latency -s "$2" "http://127.0.0.1:${!1}" > "$base/side-mine.out"
  wait $!
  read -r _ s99 sn < <(wrk_figures < "$base/side-plain.out")
  read -r _ n99 n < <(wrk_figures < "$base/side-mine.out")
  settle_log "$1"
  read -r a1 r1 < <(server_cpu "$1")
  read -r p1 _ < <(server_cpu plain)
  printf '%s %s %s %s %s %s\n' "$sn" "$s99" "$(python3 -c "print($p1 - $p0)")" \
    "$n" "$n99" "$(python3 -c "print($a1 - $a0 + $r1 - $r0)")"
}
run_wrk() {  # run_wrk CONFIG LUA: "<requests/s> <p99 ms> <requests> <CPU s> <RMsvc's share> <logged> <steal %>"
  local figures a0 r0 a1 r1 m0 s0 m1 s1
  clear_log "$1"
  read -r a0 r0 < <(server_cpu "$1")
  read -r m0 s0 < <(machine_ticks)
  figures=$(wrk -t2 -c16 -d"${seconds}s" --latency -s "$2" "http://127.0.0.1:${!1}" | wrk_figures)
  read -r m1 s1 < <(machine_ticks)
  # The service's work for the run counts with it.
  settle_log "$1"
  read -r a1 r1 < <(server_cpu "$1")
  printf '%s %s %s %s %s\n' "$figures" \
    "$(python3 -c "print($a1 - $a0 + $r1 - $r0)")" "$(python3 -c "print($r1 - $r0)")" "$(logged "$1")" \
    "$(python3 -c "print('%.1f' % (100.0 * ($s1 - $s0) / max(1, $m1 - $m0)))")"
}
: > "$base/rounds.txt"
: > "$base/paced.txt"
: > "$base/steal.txt"
: > "$base/side.txt"
for r in $(seq 1 "$rounds"); do
  for cfg in plain plain404 plain1 ours ours2 modsec; do
    server=$cfg requests=""
    [ "$cfg" = plain404 ] && server=plain requests=404
    read -r g g99 gn gc gr gl gs < <(run_wrk "$server" "$base/get$requests.lua")
    read -r p p99 pn pc pr pl ps < <(run_wrk "$server" "$base/post$requests.lua")
    echo "round $r $cfg: GET $g/s (p99 $g99 ms, CPU $(python3 -c "print('%.1f us, RMsvc %.1f' % ($gc / $gn * 1e6, $gr / $gn * 1e6))"), $gl logged, steal $gs %)" \
         "POST $p/s (p99 $p99 ms, CPU $(python3 -c "print('%.1f us, RMsvc %.1f' % ($pc / $pn * 1e6, $pr / $pn * 1e6))"), $pl logged, steal $ps %)"
    printf '%s\n%s\n' "$gs" "$ps" >> "$base/steal.txt"
    echo "$r $cfg $g $g99 $gn $gc $p $p99 $pn $pc" >> "$base/rounds.txt"
    if [ "$cfg" = plain ]; then rate=$(python3 -c "print(max(1, round($g / 2)))"); fi
  done
  for cfg in ours ours2; do
    for method in get post; do
      read -r sn s99 sc n n99 c < <(run_side "$cfg" "$base/$method.lua" "$base/$method.lua")
      echo "round $r side by side, $cfg and plain, ${method^^}: $cfg $(python3 -c "print('%.0f/s (p99 %s ms, CPU %.1f us), plain %.0f/s (p99 %s ms, CPU %.1f us)' % ($n / $seconds, '$n99', $c / $n * 1e6, $sn / $seconds, '$s99', $sc / $sn * 1e6))")"
      echo "$r $cfg $method $sn $s99 $sc $n $n99 $c" >> "$base/side.txt"
    done
  done
  read -r q404 q404_99 < <(run_paced plain "$base/paced-get404.lua" "$rate")
  read -r q q99 < <(run_paced ours "$base/paced-get.lua" "$rate")
  echo "round $r paced GET at $rate/s: plain404 $q404/s (p99 $q404_99 ms), ours $q/s (p99 $q99 ms)"
  echo "$r $rate $q404 $q404_99 $q $q99" >> "$base/paced.txt"
done

sort -n "$base/steal.txt" | awk 'NR == 1 { lo = $1 } { hi = $1; n++ }
  END { printf "steal %s-%s %% of all processors'"'"' time over the %d measured runs\n", lo, hi, n }'

# ---- Every measured request was judged: the modules' counters at their end.
stop_apaches
for i in "${installs[@]}"; do
  from=0
  [ "$i" = ours ] && from=$ours_log_from
  read -r processes passed refused dropped handovers < <(
    module_counters "$base/$i/root/log/Brackwater.log" "$from")
  echo "$i: $processes module processes; $passed requests passed uninspected, $refused refused" \
       "while the engine was not ready, $dropped queued events and $handovers hand-overs dropped"
  [ "$processes" -gt 0 ] || die "$i: the module logged no final counters"
  # At most the checks before the rounds, while the engine started.
  [ "$((passed + refused))" -le "$warmup" ] ||
    die "$i: $passed requests passed uninspected and $refused refused unjudged"
done
python3 - "$base/rounds.txt" "$base/paced.txt" "$base/side.txt" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
paced = [l.split() for l in open(sys.argv[2]) if l.strip()]
side = [l.split() for l in open(sys.argv[3]) if l.strip()]
data = {}
for r, cfg, g, g99, gn, gc, p, p99, pn, pc in rows:
    data.setdefault(cfg, []).append(dict(g=float(g), g99=float(g99), gn=int(gn), gc=float(gc),
                                          p=float(p), p99=float(p99), pn=int(pn), pc=float(pc)))
def rounds(name, cfg, key, base="plain"):
    per = [a[key] / b[key] for a, b in zip(data[cfg], data[base])]
    print("ratio %s %.4f" % (name, statistics.median(per)))
    print("spread %s %.4f-%.4f over %d rounds" % (name, min(per), max(per), len(per)))
def cpu(name, cfg, c, n, base="plain"):
    mine = sum(x[c] for x in data[cfg]) / sum(x[n] for x in data[cfg])
    plain = sum(x[c] for x in data[base]) / sum(x[n] for x in data[base])
    print("cpu %s %.1f us a request (%s %.1f us)" % (name, mine * 1e6, base, plain * 1e6))
    print("ratio %s %.4f" % (name, mine / plain))
rounds("e2e_get_vs_plain", "ours", "g")
rounds("e2e_post_vs_plain", "ours", "p")
rounds("e2e_filter2_get_vs_plain", "ours2", "g")
rounds("e2e_filter2_post_vs_plain", "ours2", "p")
rounds("e2e_modsec_get_vs_plain", "modsec", "g")
rounds("e2e_modsec_post_vs_plain", "modsec", "p")
rounds("e2e_p99_vs_plain", "ours", "g99")
rounds("e2e_post_p99_vs_plain", "ours", "p99")
rounds("e2e_filter2_p99_vs_plain", "ours2", "g99")
cpu("e2e_cpu_get_vs_plain", "ours", "gc", "gn")
cpu("e2e_cpu_post_vs_plain", "ours", "pc", "pn")
cpu("e2e_cpu_filter2_get_vs_plain", "ours2", "gc", "gn")
cpu("e2e_cpu_filter2_post_vs_plain", "ours2", "pc", "pn")
cpu("e2e_cpu_modsec_get_vs_plain", "modsec", "gc", "gn")
cpu("e2e_cpu_modsec_post_vs_plain", "modsec", "pc", "pn")
# For comparison: against plain Apache answering the attacks with its own 404.
cpu("e2e_cpu_get_vs_plain404", "ours", "gc", "gn", "plain404")
cpu("e2e_cpu_post_vs_plain404", "ours", "pc", "pn", "plain404")
cpu("e2e_cpu_plain404_get_vs_plain", "plain404", "gc", "gn")
cpu("e2e_cpu_plain404_post_vs_plain", "plain404", "pc", "pn")
rounds("e2e_get_vs_plain404", "ours", "g", "plain404")
rounds("e2e_post_vs_plain404", "ours", "p", "plain404")
# Plain Apache with the current children against one child of 64 threads.
rounds("e2e_plain_vs_one_child_get", "plain", "g", "plain1")
rounds("e2e_plain_vs_one_child_post", "plain", "p", "plain1")
# At the same paced rate, so the machine's load does not make the tail.
per = [float(q99) / float(q404_99) for _, _, _, q404_99, _, q99 in paced]
print("ratio e2e_paced_p99_vs_plain404 %.4f" % statistics.median(per))
print("spread e2e_paced_p99_vs_plain404 %.4f-%.4f over %d rounds" % (min(per), max(per), len(per)))
# Side by side: the same seconds for both, so the machine's pace is the same
# for both and cancels in the ratio.
def side_ratios(name, cfg, method, key):
    per = []
    for _, c, m, pn, p99, pc, n, n99, cc in side:
        if c != cfg or m != method:
            continue
        pn, p99, pc, n, n99, cc = int(pn), float(p99), float(pc), int(n), float(n99), float(cc)
        per.append({"cpu": (cc / n) / (pc / pn), "rps": n / pn, "p99": n99 / p99}[key])
    print("ratio %s %.4f" % (name, statistics.median(per)))
    print("spread %s %.4f-%.4f over %d rounds" % (name, min(per), max(per), len(per)))
for name, cfg, method, key in (
        ("e2e_side_cpu_get_vs_plain", "ours", "get", "cpu"),
        ("e2e_side_cpu_post_vs_plain", "ours", "post", "cpu"),
        ("e2e_side_cpu_filter2_get_vs_plain", "ours2", "get", "cpu"),
        ("e2e_side_cpu_filter2_post_vs_plain", "ours2", "post", "cpu"),
        ("e2e_side_get_vs_plain", "ours", "get", "rps"),
        ("e2e_side_post_vs_plain", "ours", "post", "rps"),
        ("e2e_side_filter2_get_vs_plain", "ours2", "get", "rps"),
        ("e2e_side_filter2_post_vs_plain", "ours2", "post", "rps"),
        ("e2e_side_p99_vs_plain", "ours", "get", "p99"),
        ("e2e_side_post_p99_vs_plain", "ours", "post", "p99"),
        ("e2e_side_filter2_p99_vs_plain", "ours2", "get", "p99"),
        ("e2e_side_filter2_post_p99_vs_plain", "ours2", "post", "p99")):
    side_ratios(name, cfg, method, key)
for cfg in ("plain", "plain1"):
    print("requests/s %s: GET %.0f POST %.0f (medians)" % (
        cfg, statistics.median(x["g"] for x in data[cfg]), statistics.median(x["p"] for x in data[cfg])))
PY
