#!/usr/bin/env bash
# Throughput of the protected site against plain Apache, same machine, same
# page and MPM settings, access logs off in both:
#
#   bench/apache_e2e.sh [BUILD_DIR]      (root; BUILD_DIR defaults to build/)
#
# Plain Apache (deploy/apache/plain.conf) and Apache with mod_isapihost and
# Brackwater.so in protect mode (quillmarch-site.conf) run side by side, each
# from its own runtime folder and port. The service is trained on the two
# benchmark requests first, so both stay inside the model. wrk drives a GET
# with a query string on a static page and a 1 KB urlencoded POST to the
# sample site's CGI log-in, in alternating rounds. Prints
#   ratio e2e_get_vs_plain  and  ratio e2e_post_vs_plain
# (requests per second, ours over plain; higher is better).
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
rounds=${QM_BENCH_ROUNDS:-3} seconds=${QM_BENCH_SECONDS:-5}
[ "$(id -u)" -eq 0 ] || { echo "apache_e2e: needs root (workers run as www-data)" >&2; exit 2; }
for p in apache2 wrk curl; do
  command -v $p >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk apache2 curl >/dev/null
done
getent group quillmarch >/dev/null || groupadd --system quillmarch

base=$(mktemp -d /tmp/qm-bench-XXXXXX)
chown root:quillmarch "$base"
chmod 2770 "$base"
export QUILLMARCH_ROOT=$base/root QUILLMARCH_PREFIX=$build QUILLMARCH_NAMESPACE=qm-bench-$$
export QM_APACHE_USER=www-data QM_APACHE_MODULES=$(apxs -q LIBEXECDIR) QM_APACHE_CONF=$src/deploy/apache
ctl=$build/tools/qmsvc/qmsvc
pids=()
finish() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  "$ctl" stop RMSVC >/dev/null 2>&1 || true
  rm -rf "$base"
}
trap finish EXIT
for d in "$QUILLMARCH_ROOT" "$QUILLMARCH_ROOT"/{db,log,run,dumps}; do
  install -d -m 2770 -o root -g quillmarch "$d"
done
install -d -m 2770 -o root -g quillmarch /run/quillmarch
"$build/vettor/RMsvc" RegServer
"$build/tools/qmregsvr/qmregsvr" "$build/lib/QVXFSHelpers.so" >/dev/null
"$ctl" start RMSVC
for _ in $(seq 1 100); do "$ctl" status RMSVC >/dev/null 2>&1 && break; sleep 0.1; done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# start_apache NAME CONF: its own runtime folder and port, kept in the
# variable NAME (not run in a subshell: its pid must reach the clean-up).
start_apache() {
  local name=$1 conf=$2 port
  port=$(free_port)
  printf -v "$name" '%s' "$port"
  "$src/deploy/apache/prepare-runtime.sh" "$build" "$base/$name" "$QUILLMARCH_ROOT/log/apache" >&2
  QM_APACHE_PORT=$port QM_APACHE_RUNTIME=$base/$name \
    apache2 -f "$QM_APACHE_CONF/$conf" -DFOREGROUND -D QM_NO_ACCESS_LOG -c "ErrorLog $QUILLMARCH_ROOT/log/apache/$name.log" >&2 &
  pids+=($!)
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
}
start_apache plain plain.conf
start_apache ours quillmarch-site.conf

get_path="/index.html?page=2&sort=asc"
form="user=ann&password=$(head -c 1000 /dev/zero | tr '\0' 'x')"
cat > "$base/post.lua" <<LUA
wrk.method = "POST"
wrk.body = "$form"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
check() {
  local port=$1 g p
  g=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$get_path")
  p=$(curl -s -o /dev/null -w '%{http_code}' -d "$form" "http://127.0.0.1:$port/app/login")
  [ "$g" = 200 ] && [ "$p" = 200 ] || { echo "apache_e2e: port $port answers GET $g, POST $p" >&2; exit 1; }
}
# Train on the two requests, then protect.
for _ in 1 2 3; do check "$ours"; done
sleep 2
"$build/e2e/e2e_mode" protect
sleep 3
check "$plain"
check "$ours"

rps() {  # rps PORT PATH [LUA]
  local out
  out=$(wrk -t2 -c16 -d"${seconds}s" ${3:+-s "$3"} "http://127.0.0.1:$1$2")
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}
declare -A sum=()
for r in $(seq 1 "$rounds"); do
  for cfg in plain ours; do
    port=${!cfg}
    g=$(rps "$port" "$get_path")
    p=$(rps "$port" /app/login "$base/post.lua")
    echo "round $r $cfg: GET $g/s POST $p/s"
    sum[$cfg.get]=$(python3 -c "print(${sum[$cfg.get]:-0} + $g)")
    sum[$cfg.post]=$(python3 -c "print(${sum[$cfg.post]:-0} + $p)")
  done
done
# The benchmark requests must have stayed inside the model.
outliers=$(grep -c "ProcessOutlier" "$QUILLMARCH_ROOT/log/Brackwater.log" 2>/dev/null || true)
echo "module log: ${outliers:-0} outlier hand-overs during the run"
python3 -c "print('ratio e2e_get_vs_plain %.4f' % (${sum[ours.get]} / ${sum[plain.get]}))"
python3 -c "print('ratio e2e_post_vs_plain %.4f' % (${sum[ours.post]} / ${sum[plain.post]}))"
