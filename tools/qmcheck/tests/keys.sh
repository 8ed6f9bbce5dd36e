#!/bin/sh
# qmcheck --keys: requests that differ only in case or in their query string
# share a key (training stores them once); another path has its own.
set -eu
out=$("$1" --keys "GET /a/b.html?x=1" "GET /A/B.html?x=2" "GET /c.php" "GET /c.php?q=1 198.51.100.4")
echo "$out"
[ "$(echo "$out" | wc -l)" -eq 4 ] || exit 1
keys=$(echo "$out" | awk '{ print $1, $2, $3, $4 }' | sort -u | wc -l)
[ "$keys" -eq 3 ] || { echo "expected 3 distinct keys, got $keys"; exit 1; }
