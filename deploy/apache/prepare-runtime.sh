#!/usr/bin/env bash
# Fills the folder that root Apache and its workers read for the protected
# site:
#
#   prepare-runtime.sh BUILD_DIR RUNTIME_DIR
#
# The workers run as www-data with group quillmarch and cannot enter a build
# tree below a private folder, so the host module, Brackwater.so with
# bodysieve, the platform libraries (BUILD_DIR/lib/*.so) and the sample site
# are copied, fresh on every call, into RUNTIME_DIR (modules/, lib/, site/).
# run/ (Apache's pid file and its own sockets) is made fresh too; log/ holds
# Apache's error and access logs and is kept.
#
# Root Apache loads the modules and libraries, reads the configuration and
# writes its pid file and logs, so nothing of it is writable by the group:
# RUNTIME_DIR and every folder in it belong to root, group quillmarch, mode
# 0750 (the workers enter and read, only root writes); files 0640 (0750 when
# executable). Every folder above RUNTIME_DIR must be writable by neither
# the group nor others, unless it is sticky and root's (as /tmp, or the
# runtime root's 3770): otherwise a member could put a folder of its own in
# RUNTIME_DIR's place. Refused, with the reason: a link, a folder of another
# user, such a folder above. The workers need nothing writable here: the
# module writes its log into $QUILLMARCH_ROOT/log and talks to the service
# through $QUILLMARCH_ROOT/run and the named-objects folder. Needs root.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: prepare-runtime.sh BUILD_DIR RUNTIME_DIR" >&2; exit 2; }
build=$1 dir=${2%/}
conf=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
group=${QUILLMARCH_GROUP:-quillmarch}
refuse() { echo "prepare-runtime: refusing $1: $2" >&2; exit 1; }
case "$dir" in /*) ;; *) refuse "$dir" "not an absolute path" ;; esac
[ "$(id -u)" -eq 0 ] || refuse "$dir" "only root may prepare what root Apache loads"

# The folders above: nobody but their owner may swap what is below them.
above=$(dirname "$dir")
while :; do
  [ -L "$above" ] && refuse "$dir" "$above above it is a link"
  if [ -d "$above" ]; then
    read -r mode owner < <(stat -c '%a %u' "$above")
    mode=$((8#$mode))
    if (( mode & 8#022 )) && ! { (( mode & 8#1000 )) && [ "$owner" -eq 0 ]; }; then
      refuse "$dir" "$above above it may be changed by its group or others (mode $(printf %o $mode))"
    fi
  fi
  [ "$above" = / ] && break
  above=$(dirname "$above")
done

# The folder itself and the log folder that is kept: root's, or made here.
for d in "$dir" "$dir/log"; do
  [ -L "$d" ] && refuse "$d" "it is a link"
  if [ -e "$d" ]; then
    [ -d "$d" ] || refuse "$d" "it is not a folder"
    [ "$(stat -c %u "$d")" -eq 0 ] || refuse "$d" "it belongs to user $(stat -c %u "$d")"
  fi
  (umask 077 && mkdir -p "$d")
  chown "root:$group" "$d"
  chmod 00750 "$d"
done
# An earlier layout let the group write here: whatever it may have planted
# among the logs (links, files of its own) goes.
find "$dir/log" -mindepth 1 \( -type l -o ! -user root -o ! -type f \) -exec rm -rf {} + 2>/dev/null || true
find "$dir/log" -mindepth 1 -type f -exec chmod go-w {} +

rm -rf "$dir/modules" "$dir/lib" "$dir/site" "$dir/run"
(umask 077 && mkdir "$dir/modules" "$dir/lib" "$dir/run")
cp "$build/apache/mod_isapihost.so" "$build/webmodule/Brackwater.so" "$build/webmodule/bodysieve" \
  "$dir/modules/"
cp "$build"/lib/*.so "$dir/lib/"
cp -r "$conf/site" "$dir/site"
chown -R "root:$group" "$dir/modules" "$dir/lib" "$dir/site" "$dir/run"
find "$dir/modules" "$dir/lib" "$dir/site" "$dir/run" -type d -exec chmod 00750 {} +
find "$dir/modules" "$dir/lib" "$dir/site" -type f -perm -u+x -exec chmod 0750 {} +
find "$dir/modules" "$dir/lib" "$dir/site" -type f ! -perm -u+x -exec chmod 0640 {} +
