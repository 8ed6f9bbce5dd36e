#!/bin/sh
# Runs qmcheck with a rules file that cannot be used; passes when qmcheck
# exits with 2 and its message holds the expected reason.
#   expect_error.sh QMCHECK RULES-FILE EXPECTED-TEXT
out=$("$1" --rules "$2" "GET /index.html" 2>&1)
rc=$?
printf '%s\n' "$out"
[ "$rc" -eq 2 ] || { echo "exit status $rc, not 2"; exit 1; }
case "$out" in
  *"$3"*) exit 0 ;;
  *) echo "the message does not hold: $3"; exit 1 ;;
esac
