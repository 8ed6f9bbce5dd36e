#!/usr/bin/env bash
# Throughput and latency of the protected site against plain Apache and
# against Apache with ModSecurity, same machine, same page and MPM settings,
# access logs off in all, with a model of a real site's size:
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
# a published model holds, the two benchmark requests among them), and ours2
# starts from a copy of that database. Both published models are checked to
# be full before measuring, and the modules' counters afterwards: no
# measured request passed uninspected. wrk drives a GET with a query string
# and a 1 KB urlencoded POST, both to the same static page (a CGI target
# would measure process start-up), in alternating rounds. Prints
#   ratio e2e_get_vs_plain, ratio e2e_post_vs_plain,
#   ratio e2e_filter2_get_vs_plain, ratio e2e_filter2_post_vs_plain,
#   ratio e2e_modsec_get_vs_plain, ratio e2e_modsec_post_vs_plain
# (requests per second over plain Apache's; higher is better), and
#   ratio e2e_p99_vs_plain
# (ours' 99th-percentile GET latency over plain's; lower is better).
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
rounds=${QM_BENCH_ROUNDS:-3} seconds=${QM_BENCH_SECONDS:-5} train=${QM_BENCH_TRAIN:-13000}
[ "$(id -u)" -eq 0 ] || { echo "apache_e2e: needs root (workers run as www-data)" >&2; exit 2; }
packages=(apache2 wrk curl sqlite3 libapache2-mod-security2 modsecurity-crs)
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
    break
  fi
done
getent group quillmarch >/dev/null || groupadd --system quillmarch

base=$(mktemp -d /tmp/qm-bench-XXXXXX)
# Root's folders below: the group enters, only root writes (what root
# Apache loads must not lie below a folder the group may change).
chown root:quillmarch "$base"
chmod 0750 "$base"
export QUILLMARCH_PREFIX=$build
export QM_APACHE_USER=www-data QM_APACHE_MODULES=$(apxs -q LIBEXECDIR) QM_APACHE_CONF=$src/deploy/apache
ctl=$build/tools/qmsvc/qmsvc
installs=(ours ours2)
pids=()
# on INSTALLATION CMD...: CMD with that installation's runtime root and namespace.
on() {
  local i=$1; shift
  QUILLMARCH_ROOT=$base/$i/root QUILLMARCH_NAMESPACE=qb$$-$i "$@"
}
finish() {
  local p i
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  for i in "${installs[@]}"; do
    on "$i" "$ctl" stop RMSVC >/dev/null 2>&1 || true
    rm -rf "/run/quillmarch.qb$$-$i"
  done
  if [ -n "${QM_BENCH_KEEP:-}" ]; then echo "kept $base" >&2; else rm -rf "$base"; fi
}
trap finish EXIT
die() { echo "apache_e2e: $*" >&2; exit 1; }
. "$src/deploy/runtime-folders.sh"
for i in "${installs[@]}"; do
  install -d -m 0750 -o root -g quillmarch "$base/$i"
  qm_runtime_folders "$base/$i/root" quillmarch
  on "$i" "$build/vettor/RMsvc" RegServer
  on "$i" "$build/tools/qmregsvr/qmregsvr" "$build/lib/QVXFSHelpers.so" >/dev/null
done
start_service() {  # start_service INSTALLATION
  on "$1" "$ctl" start RMSVC
  for _ in $(seq 1 100); do on "$1" "$ctl" status RMSVC >/dev/null 2>&1 && return 0; sleep 0.1; done
  die "$1: RMsvc did not start"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# start_apache NAME CONF [SETUP [INSTALLATION]]: its own runtime folder and
# port, kept in the variable NAME (not run in a subshell: its pid must reach
# the clean-up). SETUP runs once the runtime folder is filled; the module of
# an INSTALLATION talks to that installation's service.
start_apache() {
  local name=$1 conf=$2 setup=${3:-} inst=${4:-ours} port
  port=$(free_port)
  printf -v "$name" '%s' "$port"
  "$src/deploy/apache/prepare-runtime.sh" "$build" "$base/$name" >&2
  [ -z "$setup" ] || "$setup"
  (QM_APACHE_PORT=$port QM_APACHE_RUNTIME=$base/$name \
     exec env QUILLMARCH_ROOT="$base/$inst/root" QUILLMARCH_NAMESPACE="qb$$-$inst" \
     apache2 -f "$QM_APACHE_CONF/$conf" -DFOREGROUND -D QM_NO_ACCESS_LOG \
       -c "ErrorLog $base/$name/log/error.log" >&2) &
  pids+=($!)
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
}
# ModSecurity's recommended configuration as the package ships it, with the
# rule engine on, its audit log beside Apache's logs, the Unicode map by its
# full path.
modsec_setup() {
  sed -e 's/^SecRuleEngine .*/SecRuleEngine On/' \
      -e "s|^SecAuditLog .*|SecAuditLog $base/modsec/log/modsec_audit.log|" \
      -e 's|^SecUnicodeMapFile unicode.mapping|SecUnicodeMapFile /etc/modsecurity/unicode.mapping|' \
      /etc/modsecurity/modsecurity.conf-recommended > "$base/modsec/modsecurity-recommended.conf"
  grep -q '^SecRuleEngine On$' "$base/modsec/modsecurity-recommended.conf"
}

page=/index.html
get_path="$page?page=2&sort=asc"
form="user=ann&password=$(head -c 1000 /dev/zero | tr '\0' 'x')"
cat > "$base/post.lua" <<LUA
wrk.method = "POST"
wrk.body = "$form"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
check() {
  local port=$1 g p
  g=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$get_path")
  p=$(curl -s -o /dev/null -w '%{http_code}' -d "$form" "http://127.0.0.1:$port$page")
  [ "$g" = 200 ] && [ "$p" = 200 ] || die "port $port answers GET $g, POST $p"
}

# ---- The model: a generated site through the real training path of ours.
start_service ours
on ours "$build/tools/qmadmin/qmadmin" set-limit 0 >/dev/null || die "no training limit"
on ours "$build/e2e/e2e_mode" training || die "switch to training"
start_apache ours quillmarch-site.conf "" ours
python3 - "$train" "$get_path" "$page" "$form" > "$base/train.txt" <<'PY'
import random, sys, urllib.parse
# Sections, categories, items and pages with their parameters, a tenth of
# them forms posted; the benchmark's own two requests first.
count, get_path, page, form = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
rng = random.Random(46)
sections = ("shop blog news help docs account forum events media careers support api/v1 api/v2 "
            "catalog store library").split()
words = ("anchor rope paint fittings cleat shackle enamel varnish keel rudder mooring sail mast boom "
         "winch hull deck cabin chart compass harbour tide wind knot line block pulley hatch").split()
exts = ["html", "php", "aspx", "jsp", ""]
params = "id page sort q category color size lang ref year month tag user view limit offset".split()
print("GET " + get_path)
print("POST %s %s" % (page, form))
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
# In batches the module's queue (10,000 events) holds, each stored before
# the next is sent: the training path drops what does not fit.
db=$base/ours/root/db/RMDB.sqlite
stored_now() { sqlite3 "$db" 'SELECT count(*) FROM Vectors' 2>/dev/null || echo 0; }
settle() {  # waits until the stored count has not moved for 4 s (10 minutes at most)
  local last=-1 still=0 now
  for _ in $(seq 1 600); do
    now=$(stored_now)
    if [ "$now" -eq "$last" ]; then still=$((still + 1)); else still=0; last=$now; fi
    [ "$still" -ge 4 ] && return 0
    sleep 1
  done
}
split -l 2000 "$base/train.txt" "$base/batch."
for batch in "$base"/batch.*; do
  python3 - "$ours" "$batch" <<'PY' || die "training requests failed"
import concurrent.futures, http.client, sys
port, lines = int(sys.argv[1]), [l.rstrip("\n").split(" ", 2) for l in open(sys.argv[2])]
def send(line):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        if line[0] == "POST":
            conn.request("POST", line[1], line[2], {"Content-Type": "application/x-www-form-urlencoded"})
        else:
            conn.request("GET", line[1])
        conn.getresponse().read()
        return True
    except (OSError, http.client.HTTPException):
        return False
    finally:
        conn.close()
with concurrent.futures.ThreadPoolExecutor(8) as pool:
    failed = sum(1 for ok in pool.map(send, lines) if not ok)
sys.exit(failed > 0)
PY
  settle
done
stored=$(stored_now)
echo "training: $stored vectors stored"
[ "$stored" -ge 10240 ] || die "the model holds $stored vectors, fewer than the 10,240 a published model holds"

# ---- ours2: the same model, EngineFilter 2.
sqlite3 "$db" ".backup '$base/ours2/root/db/RMDB.sqlite'"
chown root:quillmarch "$base/ours2/root/db/RMDB.sqlite"
chmod 0660 "$base/ours2/root/db/RMDB.sqlite"
on ours2 "$build/e2e/e2e_setting" Policy EngineFilter dword:2 || die "EngineFilter not set"
start_service ours2
for i in "${installs[@]}"; do on "$i" "$build/e2e/e2e_mode" protect || die "$i: switch to protection"; done
start_apache ours2 quillmarch-site.conf "" ours2
start_apache plain plain.conf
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
warmup=0
for port in "$plain" "$ours" "$ours2" "$modsec"; do check "$port"; warmup=$((warmup + 2)); done
# ModSecurity's engine is on: an obvious attack is refused.
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$modsec$page?q=%3Cscript%3Ealert(1)%3C/script%3E")
[ "$code" = 403 ] || die "ModSecurity answers an attack $code, not 403"

# ---- The measured rounds.
ms() {  # ms TIME: wrk's latency (us, ms or s) in milliseconds
  python3 -c "import re,sys; v,u=re.match(r'([0-9.]+)(us|ms|s)$',sys.argv[1]).groups(); print(float(v)*{'us':0.001,'ms':1,'s':1000}[u])" "$1"
}
run_wrk() {  # run_wrk PORT PATH [LUA]: "<requests/s> <p99 ms>"
  local out
  out=$(wrk -t2 -c16 -d"${seconds}s" --latency ${3:+-s "$3"} "http://127.0.0.1:$1$2")
  printf '%s %s\n' "$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")" "$(ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")"
}
declare -A sum=()
add() { sum[$1]=$(python3 -c "print(${sum[$1]:-0} + $2)"); }
for r in $(seq 1 "$rounds"); do
  for cfg in plain ours ours2 modsec; do
    port=${!cfg}
    read -r g g99 < <(run_wrk "$port" "$get_path")
    read -r p _ < <(run_wrk "$port" "$page" "$base/post.lua")
    echo "round $r $cfg: GET $g/s (p99 ${g99} ms) POST $p/s"
    add "$cfg.get" "$g"; add "$cfg.post" "$p"; add "$cfg.p99" "$g99"
  done
done

# ---- Every measured request was judged: the modules' counters at their end.
for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
pids=()
for i in "${installs[@]}"; do
  line=$(grep "Brackwater counters: .* requests passed uninspected," "$base/$i/root/log/Brackwater.log" | tail -n 1 || true)
  passed=$(sed -n 's/.*counters: \([0-9]*\) requests passed uninspected,.*/\1/p' <<<"$line")
  echo "$i: ${line##*| }"
  [ -n "$passed" ] || die "$i: the module logged no final counters"
  # At most the checks before the rounds, while the engine started.
  [ "$passed" -le "$warmup" ] || die "$i: $passed requests passed uninspected"
done
outliers=$(grep -c "ProcessOutlier" "$base/ours/root/log/Brackwater.log" 2>/dev/null || true)
echo "module log: ${outliers:-0} outlier hand-overs during the run"
ratio() { python3 -c "print('ratio %s %.4f' % ('$1', ${sum[$2]} / ${sum[$3]}))"; }
ratio e2e_get_vs_plain ours.get plain.get
ratio e2e_post_vs_plain ours.post plain.post
ratio e2e_filter2_get_vs_plain ours2.get plain.get
ratio e2e_filter2_post_vs_plain ours2.post plain.post
ratio e2e_modsec_get_vs_plain modsec.get plain.get
ratio e2e_modsec_post_vs_plain modsec.post plain.post
ratio e2e_p99_vs_plain ours.p99 plain.p99
