#!/usr/bin/env bash
# Throughput of the protected site against plain Apache and against Apache
# with ModSecurity, same machine, same page and MPM settings, access logs off
# in all:
#
#   bench/apache_e2e.sh [BUILD_DIR]      (root; BUILD_DIR defaults to build/)
#
# Three Apaches run side by side, each from its own runtime folder and port:
# plain (deploy/apache/plain.conf); with mod_isapihost and Brackwater.so in
# protect mode (quillmarch-site.conf); with ModSecurity 2 and the Core Rule
# Set at paranoia level 1 (modsecurity.conf: the package's recommended
# configuration with SecRuleEngine On, no debug log). The service is trained
# on the two benchmark requests first, so both stay inside the model. wrk
# drives a GET with a query string and a 1 KB urlencoded POST, both to the
# same static page (a CGI target would measure process start-up), in
# alternating rounds. Prints
#   ratio e2e_get_vs_plain, ratio e2e_post_vs_plain,
#   ratio e2e_modsec_get_vs_plain, ratio e2e_modsec_post_vs_plain
# (requests per second over plain Apache's; higher is better).
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
rounds=${QM_BENCH_ROUNDS:-3} seconds=${QM_BENCH_SECONDS:-5}
[ "$(id -u)" -eq 0 ] || { echo "apache_e2e: needs root (workers run as www-data)" >&2; exit 2; }
packages=(apache2 wrk curl libapache2-mod-security2 modsecurity-crs)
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
export QUILLMARCH_ROOT=$base/root QUILLMARCH_PREFIX=$build QUILLMARCH_NAMESPACE=qm-bench-$$
export QM_APACHE_USER=www-data QM_APACHE_MODULES=$(apxs -q LIBEXECDIR) QM_APACHE_CONF=$src/deploy/apache
ctl=$build/tools/qmsvc/qmsvc
pids=()
finish() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  "$ctl" stop RMSVC >/dev/null 2>&1 || true
  rm -rf "$base" "/run/quillmarch.$QUILLMARCH_NAMESPACE"
}
trap finish EXIT
. "$src/deploy/runtime-folders.sh"
qm_runtime_folders "$QUILLMARCH_ROOT" quillmarch
"$build/vettor/RMsvc" RegServer
"$build/tools/qmregsvr/qmregsvr" "$build/lib/QVXFSHelpers.so" >/dev/null
"$ctl" start RMSVC
for _ in $(seq 1 100); do "$ctl" status RMSVC >/dev/null 2>&1 && break; sleep 0.1; done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# start_apache NAME CONF: its own runtime folder and port, kept in the
# variable NAME (not run in a subshell: its pid must reach the clean-up).
start_apache() {  # start_apache NAME CONF [SETUP]: SETUP runs once the runtime folder is filled
  local name=$1 conf=$2 setup=${3:-} port
  port=$(free_port)
  printf -v "$name" '%s' "$port"
  "$src/deploy/apache/prepare-runtime.sh" "$build" "$base/$name" >&2
  [ -z "$setup" ] || "$setup"
  QM_APACHE_PORT=$port QM_APACHE_RUNTIME=$base/$name \
    apache2 -f "$QM_APACHE_CONF/$conf" -DFOREGROUND -D QM_NO_ACCESS_LOG -c "ErrorLog $base/$name/log/error.log" >&2 &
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
start_apache plain plain.conf
start_apache ours quillmarch-site.conf
start_apache modsec modsecurity.conf modsec_setup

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
  [ "$g" = 200 ] && [ "$p" = 200 ] || { echo "apache_e2e: port $port answers GET $g, POST $p" >&2; exit 1; }
}
# Train on the two requests, then protect.
for _ in 1 2 3; do check "$ours"; done
sleep 2
"$build/e2e/e2e_mode" protect
sleep 3
check "$plain"
check "$ours"
check "$modsec"
# ModSecurity's engine is on: an obvious attack is refused.
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$modsec$page?q=%3Cscript%3Ealert(1)%3C/script%3E")
[ "$code" = 403 ] || { echo "apache_e2e: ModSecurity answers an attack $code, not 403" >&2; exit 1; }

rps() {  # rps PORT PATH [LUA]
  local out
  out=$(wrk -t2 -c16 -d"${seconds}s" ${3:+-s "$3"} "http://127.0.0.1:$1$2")
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}
declare -A sum=()
for r in $(seq 1 "$rounds"); do
  for cfg in plain ours modsec; do
    port=${!cfg}
    g=$(rps "$port" "$get_path")
    p=$(rps "$port" "$page" "$base/post.lua")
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
python3 -c "print('ratio e2e_modsec_get_vs_plain %.4f' % (${sum[modsec.get]} / ${sum[plain.get]}))"
python3 -c "print('ratio e2e_modsec_post_vs_plain %.4f' % (${sum[modsec.post]} / ${sum[plain.post]}))"
