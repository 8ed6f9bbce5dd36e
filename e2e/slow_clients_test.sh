#!/usr/bin/env bash
# Slow clients do not take the protected site down: with RMsvc and Apache
# as ./quillmarch run starts them (in a runtime root of the test's own),
# 1,000 connections that send their request a little every 5 s (half their
# header lines, half a POST body; one the server closes is opened again at
# once) are held for 20 s while a benign client's every request is answered
# 200 within 1 s, by Apache's several child processes.
#
#   slow_clients_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
source "$src/e2e/e2e_lib.sh"
start_apache

children=$(pgrep -P "$apache_pid" | wc -l)
echo "slow clients: Apache runs $children child processes"
[ "$children" -ge 3 ] || fail "Apache runs $children child processes, not several"

read -r count failed slowest closed median p99 < <(python3 "$src/e2e/e2e_client.py" slow "http://127.0.0.1:$port" 1000 20)
echo "slow clients: $count benign requests, $failed failed, median ${median}s, 99th percentile ${p99}s, slowest ${slowest}s; the server closed $closed slow ones"
[ "$count" -gt 0 ] || fail "no benign request was made"
[ "$failed" -eq 0 ] || fail "$failed benign requests were not answered 200 while slow clients held connections"
python3 -c "import sys; sys.exit(float(sys.argv[1]) >= 1.0)" "$slowest" ||
  fail "a benign request waited ${slowest}s while slow clients held connections"
grep -q "MaxRequestWorkers" "$QM_APACHE_RUNTIME/log/error.log" &&
  fail "Apache ran out of workers: $(grep -m1 MaxRequestWorkers "$QM_APACHE_RUNTIME/log/error.log")"
echo "slow clients: passed"
