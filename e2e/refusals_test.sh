#!/usr/bin/env bash
# What the records say of a request matches what happened to it, end to end:
# RMsvc under our supervisor, Apache with the module on the sample site, and
# the tray's side of the alert channel (e2e_tray, as rmapp reads it).
#
#   refusals_test.sh BUILD_DIR SOURCE_DIR
#
# In protection, requests the rules flag are refused with 404, also static
# pages the allow rules accept (a SQL injection in search.html's query, a
# DELETE of index.html): each is logged as refused (Class 1, a rule's
# blocking type, never "Allow Event"), with the status 404 and the query as
# the client sent it, and reaches the tray, whose Target shows the query with
# its names. In monitoring the request is answered first and logged with the
# status it got (404 from the site, or 200). Exit 77 (skipped) without root
# or Apache.
set -euo pipefail
build=$1 src=$2
e2e_name=refusals
source "$src/e2e/e2e_lib.sh"
start_apache

url=http://127.0.0.1:$port
db=$QUILLMARCH_ROOT/db/RMDB.sqlite
tray_pid=
stop_tray() { [ -n "$tray_pid" ] && kill "$tray_pid" 2>/dev/null && wait "$tray_pid" 2>/dev/null; tray_pid=; }
# finish (e2e_lib.sh) reports the script's own status.
trap 'e2e_rc=$?; stop_tray; set +e; (exit "$e2e_rc"); finish' EXIT

# The tray's side of the channel, before any alert.
"$build/e2e/e2e_tray" 150 > "$base/tray.txt" 2> "$base/tray.err" &
tray_pid=$!
for _ in $(seq 1 50); do grep -q '^ready' "$base/tray.txt" && break; sleep 0.1; done
grep -q '^ready' "$base/tray.txt" || fail "the tray's channel did not open: $(cat "$base/tray.err")"

"$build/e2e/e2e_mode" training || fail "switch to training"
for page in / /index.html /about.html /search.html "/search.html?q=rope" "/search.html?q=blue+rope&page=2"; do
  curl -s -o /dev/null --max-time 20 "$url$page"
done
sleep 2
"$build/e2e/e2e_mode" protect || fail "switch to protection"
sleep 3

# status METHOD PATH: the status the client got.
status() { curl -s -o /dev/null -w '%{http_code}' --max-time 20 -X "$1" "$url$2"; }
# row PATH: the newest intrusion_log row of the path, as
# Operation|ServiceStatus|Class|BlockingTypeDW|BlockingType|QueryString|SecurityMode
row() {
  sqlite3 -separator '|' "$db" "SELECT Operation, ServiceStatus, Class, BlockingTypeDW, BlockingType,
    QueryString, SecurityMode FROM intrusion_log WHERE Target = '$1' ORDER BY EntryID DESC LIMIT 1" 2>/dev/null
}
# wait_row PATH: the row once it is there (10 s at most).
wait_row() {
  local r _
  for _ in $(seq 1 100); do r=$(row "$1"); [ -n "$r" ] && { echo "$r"; return 0; }; sleep 0.1; done
  return 1
}
# expect_row WHAT PATH OPERATION STATUS QUERY MODE: refused-or-answered as told.
expect_row() {
  local what=$1 path=$2 op=$3 code=$4 query=$5 mode=$6 r
  r=$(wait_row "$path") || fail "$what: no intrusion_log row for $path"
  IFS='|' read -r r_op r_status r_class r_type r_text r_query r_mode <<<"$r"
  echo "$what: $r"
  [ "$r_op" = "$op" ] || fail "$what: operation $r_op"
  [ "$r_status" = "$code" ] || fail "$what: logged with status $r_status, the client got $code"
  [ "$r_class" = 1 ] || fail "$what: logged as class $r_class (trusted), it was flagged"
  [ "$r_type" != 6 ] && [[ $r_text != *"Allow Event"* ]] || fail "$what: logged as an allowed event"
  [ "$r_query" = "$query" ] || fail "$what: query string '$r_query', the client sent '$query'"
  [ "$r_mode" = "$mode" ] || fail "$what: security mode $r_mode"
}
# expect_alert WHAT TARGET STATUS: the tray showed the alert (10 s at most).
expect_alert() {
  local line="alert|$2|HTTP Status: $3|URL Query String: ${2#*\?}" _
  for _ in $(seq 1 100); do grep -qxF "$line" "$base/tray.txt" && { echo "$1: the tray shows $2"; return 0; }; sleep 0.1; done
  echo "--- the tray saw:"; cat "$base/tray.txt"
  fail "$1: the tray showed no alert '$line'"
}

# ---- Protection: refused by the module, recorded as refused.
union="q=1'%20union%20select%20password%20from%20users"
[ "$(status GET "/search.html?$union")" = 404 ] || fail "the injection in search.html was not refused"
expect_row "injection in search.html" /search.html GET 404 "$union" 4
expect_alert "injection in search.html" "/search.html?$union" 404

[ "$(status DELETE "/index.html?x=1")" = 404 ] || fail "DELETE of index.html was not refused"
expect_row "DELETE of index.html" /index.html DELETE 404 "x=1" 4
expect_alert "DELETE of index.html" "/index.html?x=1" 404

[ "$(status GET "/cgi-bin/test.cgi?file=../../etc/passwd")" = 404 ] || fail "the traversal was not refused"
expect_row "traversal in a parameter" /cgi-bin/test.cgi GET 404 "file=../../etc/passwd" 4
expect_alert "traversal in a parameter" "/cgi-bin/test.cgi?file=../../etc/passwd" 404

# ---- Monitoring: answered first, logged with the status it got.
"$build/e2e/e2e_mode" monitor || fail "switch to monitoring"
sleep 3
[ "$(status GET "/b.htr?x=1&y=two")" = 404 ] || fail "the site answered /b.htr"
expect_row "unknown .htr page in monitoring" /b.htr GET 404 "x=1&y=two" 5
expect_alert "unknown .htr page in monitoring" "/b.htr?x=1&y=two" 404
before=$(row /search.html)
[ "$(status GET "/search.html?$union&page=3")" = 200 ] || fail "monitoring refused the search page"
for _ in $(seq 1 100); do [ "$(row /search.html)" != "$before" ] && break; sleep 0.1; done
expect_row "injection answered in monitoring" /search.html GET 200 "$union&page=3" 5
expect_alert "injection answered in monitoring" "/search.html?$union&page=3" 200

stop_tray
echo "refusals: passed"
