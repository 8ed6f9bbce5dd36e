# What the Apache benchmarks share, sourced under `set -euo pipefail` with
# `src` and `build` set (the source and build folders) and `installs` naming
# the installations of the system the benchmark needs (each its own runtime
# root, namespace and RMsvc, registered here):
#
#   bench_begin PACKAGE...   root check, packages, the temporary folder $base
#   on INSTALLATION CMD...   CMD with that installation's root and namespace
#   start_service INSTALLATION
#   start_apache NAME CONF [SETUP [INSTALLATION]], stop_apache NAME
#                            (each Apache with futex_hash.so preloaded, as
#                            bench_begin says: see bench/futex_hash.cpp)
#   cpu_seconds PID...       user + system CPU of processes and their children
#   apache_cpu NAME          the same for the Apache started as NAME
#   rmsvc_cpu INSTALLATION   the same for that installation's RMsvc
#   module_counters LOG [FROM]  the web module's final counters, all processes
#   paced_lua FILE RATE LINES THREADS
#                            a wrk script for THREADS threads: the requests of
#                            LINES ("METHOD PATH [BODY]" a line, in turn) at
#                            RATE a second
#   lua_pacing               the Lua that paces a wrk script: delay() sends
#                            one request every `interval` ms (a global the
#                            script's init sets) on each thread's own schedule
#
# The clean-up (Apaches, services, folders; QM_BENCH_KEEP=1 keeps $base)
# runs at exit, also when the script is stopped (SIGTERM, SIGINT).
die() { echo "$(basename "$0"): $*" >&2; exit 1; }

bench_begin() {
  [ "$(id -u)" -eq 0 ] || die "needs root (workers run as www-data)"
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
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
  export QM_APACHE_USER=www-data QM_APACHE_MODULES QM_APACHE_CONF=$src/deploy/apache
  QM_APACHE_MODULES=$(apxs -q LIBEXECDIR)
  ctl=$build/tools/qmsvc/qmsvc
  futex_hash=$build/bench/futex_hash.so
  [ -f "$futex_hash" ] || die "$futex_hash missing: build the bench targets"
  # Whether this kernel gives processes futex hashes of their own (Linux 6.17
  # and later; the probe's value is -1 where it does not).
  if [ "$(python3 -c 'import ctypes; print(ctypes.CDLL(None, use_errno=True).prctl(78, 2, 0, 0, 0))')" = -1 ]; then
    echo "futex hash: the kernel's global one for every process"
  else
    echo "futex hash: every Apache process has a private one of 4096 slots (futex_hash.so)"
  fi
  pids=()
  trap bench_finish EXIT
  trap 'exit 143' TERM INT  # the clean-up runs when the script is stopped too
  # shellcheck source=../deploy/runtime-folders.sh
  . "$src/deploy/runtime-folders.sh"
  local i
  for i in "${installs[@]}"; do
    install -d -m 0750 -o root -g quillmarch "$base/$i"
    qm_runtime_folders "$base/$i/root" quillmarch
    on "$i" "$build/vettor/RMsvc" RegServer
    on "$i" "$build/tools/qmregsvr/qmregsvr" "$build/lib/QVXFSHelpers.so" >/dev/null
  done
}

on() {
  local i=$1; shift
  QUILLMARCH_ROOT=$base/$i/root QUILLMARCH_NAMESPACE=qb$$-$i "$@"
}

declare -A apache_pid=()
apache_args=()
stop_apache() {  # stop_apache NAME
  local p=${apache_pid[$1]:-}
  [ -n "$p" ] || return 0
  kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  unset "apache_pid[$1]"
}

stop_apaches() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  pids=()
}

bench_finish() {
  local i
  stop_apaches
  for i in "${installs[@]}"; do
    on "$i" "$ctl" stop RMSVC >/dev/null 2>&1 || true
    rm -rf "/run/quillmarch.qb$$-$i"
  done
  if [ -n "${QM_BENCH_KEEP:-}" ]; then echo "kept $base" >&2; else rm -rf "$base"; fi
}

start_service() {
  on "$1" "$ctl" start RMSVC
  local _
  for _ in $(seq 1 100); do on "$1" "$ctl" status RMSVC >/dev/null 2>&1 && return 0; sleep 0.1; done
  die "$1: RMsvc did not start"
}

# The installation ours in training without a record limit, behind Apache
# (port in $ours); db names its database and stored_now counts its vectors.
start_ours_training() {
  start_service ours
  on ours "$build/tools/qmadmin/qmadmin" set-limit 0 >/dev/null || die "no training limit"
  on ours "$build/e2e/e2e_mode" training || die "switch to training"
  start_apache ours quillmarch-site.conf "" ours
  db=$base/ours/root/db/RMDB.sqlite
}
stored_now() { sqlite3 "$db" 'SELECT count(*) FROM Vectors' 2>/dev/null || echo 0; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Its own runtime folder ($base/apache-NAME) and port, kept in the variable NAME
# (not run in a subshell: its pid must reach the clean-up). SETUP runs once
# the runtime folder is filled; the module of an INSTALLATION talks to that
# installation's service. Extra Apache arguments: the array apache_args.
start_apache() {
  local name=$1 conf=$2 setup=${3:-} inst=${4:-${installs[0]}} port _
  port=$(free_port)
  printf -v "$name" '%s' "$port"
  "$src/deploy/apache/prepare-runtime.sh" "$build" "$base/apache-$name" >&2
  [ -z "$setup" ] || "$setup"
  (QM_APACHE_PORT=$port QM_APACHE_RUNTIME=$base/apache-$name \
     exec env QUILLMARCH_ROOT="$base/$inst/root" QUILLMARCH_NAMESPACE="qb$$-$inst" \
       LD_PRELOAD="$futex_hash" apache2 -f "$QM_APACHE_CONF/$conf" -DFOREGROUND -D QM_NO_ACCESS_LOG \
       "${apache_args[@]}" -c "ErrorLog $base/apache-$name/log/error.log" >&2) &
  pids+=($!)
  apache_pid[$name]=$!
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
}

cpu_seconds() {
  python3 - "$@" <<'PY'
import os, sys
roots = {int(p) for p in sys.argv[1:] if p}
ticks = 0
for d in os.listdir("/proc"):
    if not d.isdigit():
        continue
    try:
        stat = open("/proc/%s/stat" % d).read()
    except OSError:
        continue
    f = stat[stat.rindex(")") + 2:].split()
    if int(d) in roots:  # its own time and that of its children that ended
        ticks += sum(int(x) for x in f[11:15])
    elif int(f[1]) in roots:
        ticks += int(f[11]) + int(f[12])
print("%.2f" % (ticks / os.sysconf("SC_CLK_TCK")))
PY
}

# module_counters LOG [FROM]: "<processes> <passed uninspected> <refused,
# engine not ready> <queued events dropped> <hand-overs dropped>", summed
# over the final counters each module process logged as it ended (in the log
# from byte FROM on).
module_counters() {
  python3 - "$1" "${2:-0}" <<'PY'
import re, sys
last = {}
log = open(sys.argv[1], "rb")
log.seek(int(sys.argv[2]))
pattern = re.compile(r"\((0x[0-9a-f]+)\) \| Brackwater counters: (\d+) requests passed uninspected, "
                     r"(?:(\d+) refused \(engine not ready\), )?(\d+) queued events dropped, "
                     r"(\d+) hand-overs")
for line in log.read().decode(errors="replace").splitlines():
    m = pattern.search(line)
    if m:
        last[m.group(1)] = [int(m.group(i) or 0) for i in (2, 3, 4, 5)]
sums = [sum(v[i] for v in last.values()) for i in range(4)]
print(len(last), *sums)
PY
}

apache_cpu() { cpu_seconds "$(cat "$base/apache-$1/run/httpd.pid")"; }
rmsvc_cpu() { cpu_seconds "$(awk '{ print $1 }' "$base/$1/root/run/rmsvc.pid")"; }

lua_pacing() {
  cat <<'LUA'
local ffi = require("ffi")
ffi.cdef[[
typedef struct { long tv_sec; long tv_nsec; } qm_timespec;
int clock_gettime(int clock, qm_timespec* t);
]]
local ts = ffi.new("qm_timespec")
local function now_ms()
  ffi.C.clock_gettime(1, ts)
  return tonumber(ts.tv_sec) * 1000 + tonumber(ts.tv_nsec) / 1e6
end
local slot
function delay()
  local t = now_ms()
  if slot == nil then slot = t end
  local wait = slot - t
  slot = slot + interval
  if wait < 0 then return 0 end
  return math.floor(wait)
end
LUA
}

paced_lua() {
  {
  cat <<LUA
-- The requests of $3 in turn ("METHOD PATH [BODY]" a line; thread k of $4
-- takes lines k, k + $4, ...), at $2 a second over all threads: each thread
-- keeps its own schedule of start times and each connection waits for the
-- next free one (a late request goes at once).
local rate, file, threads = $2, "$3", $4
local created = 0
function setup(thread)
  thread:set("index", created)
  created = created + 1
end
function init(args)
  requests, n = {}, 0
  for line in io.lines(file) do
    local method, path, body = line:match("^(%S+) (%S+) ?(.*)$")
    if method then
      local headers = {}
      if body ~= "" then headers["Content-Type"] = "application/x-www-form-urlencoded" end
      n = n + 1
      requests[n] = wrk.format(method, path, headers, body ~= "" and body or nil)
    end
  end
  at = index + 1
  interval = threads * 1000 / rate
end
function request()
  local r = requests[at]
  at = at + threads
  if at > n then at = ((at - 1) % n) + 1 end
  return r
end
LUA
  lua_pacing
  } > "$1"
}
