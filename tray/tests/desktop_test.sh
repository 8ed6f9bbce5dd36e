#!/bin/bash
# rmapp on a real X display (Xvfb) with trayer as the notification area:
# the icon is embedded, a kind 6 notice from the service's sender opens the
# security-alert dialog, a screenshot of it goes to the docs folder, and a
# quit notice ends the program with exit code 0.
#   desktop_test.sh <rmapp> <notice writer> <screenshot program> <png to write>
set -u
RMAPP=$1 WRITER=$2 SHOT=$3 PNG=$4
for tool in Xvfb trayer xwininfo; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed"
    exit 0
  fi
done
work=$(mktemp -d)
# A root, module folder and object namespace of this test's own.
export QUILLMARCH_ROOT=$work/root QUILLMARCH_PREFIX=$work/prefix QUILLMARCH_NAMESPACE=desktop$$
mkdir -p "$QUILLMARCH_ROOT" "$QUILLMARCH_PREFIX"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$QUILLMARCH_ROOT/log/rmapp.log" ] && tail -20 "$QUILLMARCH_ROOT/log/rmapp.log"; exit 1; }

# A display number nobody uses.
display=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || fail "no free display number"
Xvfb "$display" -screen 0 1024x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 1 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
xwininfo -root >/dev/null 2>&1 || fail "Xvfb did not start"
trayer --edge top --align right --widthtype request --height 32 --SetDockType true >"$work/trayer.log" 2>&1 &
pids+=($!)
sleep 1

unset QT_QPA_PLATFORM
"$RMAPP" >"$work/rmapp.out" 2>&1 &
tray=$!
pids+=($tray)

computer=$(python3 -c 'import socket; print(socket.gethostname().split(".")[0].upper()[:15])')
send() { "$WRITER" "$computer" "$1" "$2" 0 "" 3000 | cut -d' ' -f1; }
ready=1
for _ in $(seq 1 100); do
  [ "$(send 5 '')" = 0 ] && { ready=0; break; }
  sleep 0.1
done
[ $ready = 0 ] || fail "the tray channel never answered"
grep -q "rmapp: icon shown in the notification area" "$QUILLMARCH_ROOT/log/rmapp.log" || fail "the icon was not embedded"

[ "$(send 6 '<Time>12/14/2026 9:41:07</Time><ClientHost>203.0.113.9</ClientHost><ServerIP>192.0.2.10</ServerIP><Operation>GET</Operation><ServiceStatus>404</ServiceStatus><ProcessingTime>15</ProcessingTime><BytesRecvd>412</BytesRecvd><BytesSent>1290</BytesSent><Target>/scripts/..%c0%af../winnt/system32/cmd.exe</Target><QueryString>/c+dir</QueryString>')" = 0 ] \
  || fail "the alert was not taken"
shown=1
for _ in $(seq 1 50); do
  if xwininfo -root -tree | grep -q "Security Alert Detail and Management Options"; then shown=0; break; fi
  sleep 0.1
done
[ $shown = 0 ] || fail "dialog 108 did not open"
sleep 0.5
mkdir -p "$(dirname "$PNG")"
"$SHOT" "$PNG" || fail "no screenshot"

[ "$(send 255 '')" = 0 ] || fail "the quit notice was not taken"
for _ in $(seq 1 100); do kill -0 "$tray" 2>/dev/null || break; sleep 0.1; done
kill -0 "$tray" 2>/dev/null && fail "rmapp did not end"
wait "$tray"
code=$?
[ $code = 0 ] || fail "rmapp ended with $code"
echo "PASSED (screenshot: $PNG)"
