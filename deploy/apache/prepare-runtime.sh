#!/usr/bin/env bash
# Fills the folder Apache's workers read for the protected site:
#
#   prepare-runtime.sh BUILD_DIR RUNTIME_DIR APACHE_LOG_DIR
#
# The workers run as www-data with group quillmarch and cannot enter a build
# tree below a private folder, so the host module, Brackwater.so with
# bodysieve, the platform libraries (BUILD_DIR/lib/*.so) and the sample site
# are copied, fresh on every call, into RUNTIME_DIR (modules/, lib/, site/,
# run/). Directories 2770, files 0640 (0750 when executable), owner root,
# group quillmarch; the log folder gets the same. Needs root.
set -euo pipefail
build=$1 dir=$2 logs=$3
conf=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
group=${QUILLMARCH_GROUP:-quillmarch}
for d in "$dir" "$logs"; do
  if [ -L "$d" ]; then
    echo "prepare-runtime: refusing $d: it is a link" >&2
    exit 1
  fi
done
rm -rf "$dir/modules" "$dir/lib" "$dir/site"
(umask 077 && mkdir -p "$dir/modules" "$dir/lib" "$dir/run" "$logs")
cp "$build/apache/mod_isapihost.so" "$build/webmodule/Brackwater.so" "$build/webmodule/bodysieve" \
  "$dir/modules/"
cp "$build"/lib/*.so "$dir/lib/"
cp -r "$conf/site" "$dir/site"
chown -R "root:$group" "$dir" "$logs"
find "$dir" "$logs" -type d -exec chmod 2770 {} +
find "$dir" -type f -perm -u+x -exec chmod 0750 {} +
find "$dir" -type f ! -perm -u+x -exec chmod 0640 {} +
