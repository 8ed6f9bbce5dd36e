#!/usr/bin/env bash
# Slow clients do not take the protected site down: with RMsvc and Apache
# as ./quillmarch run starts them (in a runtime root of the test's own),
# 150 connections that send their request a little every 5 s are held for
# 20 s (one the server closes is opened again at once) while a benign
# client's every request is answered 200 within 1 s.
#
#   slow_clients_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
source "$src/e2e/e2e_lib.sh"
start_apache

read -r count failed slowest closed < <(python3 "$src/e2e/e2e_client.py" slow "http://127.0.0.1:$port" 150 20)
echo "slow clients: $count benign requests, $failed failed, slowest ${slowest}s; the server closed $closed slow ones"
[ "$count" -gt 0 ] || fail "no benign request was made"
[ "$failed" -eq 0 ] || fail "$failed benign requests were not answered 200 while slow clients held connections"
python3 -c "import sys; sys.exit(float(sys.argv[1]) >= 1.0)" "$slowest" ||
  fail "a benign request waited ${slowest}s while slow clients held connections"
echo "slow clients: passed"
