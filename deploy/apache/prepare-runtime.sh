#!/usr/bin/env bash
# Fills the folder that root Apache and its workers read for the protected
# site:
#
#   prepare-runtime.sh BUILD_DIR RUNTIME_DIR
#
# The workers run as www-data with group quillmarch and cannot enter a
# build tree below a private folder, so the host module, Brackwater.so with
# bodysieve, the platform libraries (BUILD_DIR/lib/*.so) and the sample site
# are copied, fresh on every call, into RUNTIME_DIR (modules/, lib/, site/),
# with run/ (Apache's pid file) made fresh; log/ holds Apache's error and
# access logs and is kept.
#
# Root Apache loads the modules and libraries, reads the configuration and
# writes its pid file and logs, so nothing of it is writable by the group:
# RUNTIME_DIR and every folder in it belong to root, group quillmarch, mode
# 0750 (the workers enter and read, only root writes); files 0640 (0750 when
# executable). The work is done by BUILD_DIR/tools/qmapache/qmapache, which
# acts through descriptors only: the new runtime is built in a fresh folder
# of root's alone beside RUNTIME_DIR and renamed into place, and the old one
# is closed to everybody before it is removed, so nothing is removed,
# chowned or chmodded by a name anyone else could swap. Refused, with the
# reason: a RUNTIME_DIR that is a link or another user's, a folder above it
# that is not root's alone (its owner and its mode; above the folder that
# holds it, a sticky folder of root's such as /tmp may be on the way), a
# copied file that others than root could change. The workers need nothing
# writable here: the module writes its log into $QUILLMARCH_ROOT/log and
# talks to the service through $QUILLMARCH_ROOT/run and the named-objects
# folder. Needs root.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: prepare-runtime.sh BUILD_DIR RUNTIME_DIR" >&2; exit 2; }
build=$1 dir=$2
conf=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec "$build/tools/qmapache/qmapache" prepare "$build" "$dir" "$conf/site"
