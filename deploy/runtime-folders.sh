# The runtime root and its folders, made by root's install step before any
# program runs (sourced by ./quillmarch and the end-to-end scripts):
#
#   qm_runtime_folders ROOT GROUP
#
#   ROOT          2751: only its owner writes; the group enters and lists,
#                 others only pass through. Nobody in the group can put an
#                 entry of its own there (a store, settings/, run/ ...).
#   ROOT/db       3770: the group writes the databases; the sticky bit keeps
#                 anyone but an entry's owner from renaming or removing it
#   ROOT/log      2770: the group writes its logs
#   ROOT/settings, run, rules, dumps
#                 2750: the settings store, the service's sockets and the
#                 supervisor's pid files, the rules files root imports and
#                 exports, crash dumps; the group enters and reads, only the
#                 owner writes
#   ROOT/apache   0750: root Apache's runtime (deploy/apache/prepare-runtime.sh
#                 fills it)
#
# all with the group GROUP when this user may give it, whatever the umask.
# A folder is made here only when missing; one of ours gets its mode back
# (a runtime root of an earlier layout, 3770, becomes 2751). Refused (status
# 1, the reason on standard error, nothing changed): a link, something that
# is not a folder, a folder of another user than root or us, and an entry an
# earlier layout let the group make in the runtime root (the old settings
# store, registry.sqlite, or a companion of it, that is not root's alone).
# Safe to run again.
qm_runtime_folders() {
  local root=$1 group=$2 dir owner mode name
  (umask 022 && mkdir -p "$(dirname "$root")")
  for dir in "$root" "$root"/{db,log,settings,run,rules,dumps,apache}; do
    if [ -L "$dir" ]; then
      echo "refusing $dir: it is a link" >&2
      return 1
    fi
    if [ -e "$dir" ] && [ ! -d "$dir" ]; then
      echo "refusing $dir: it is not a folder" >&2
      return 1
    fi
    [ -d "$dir" ] || (umask 077 && mkdir "$dir")
    owner=$(stat -c %u "$dir")
    if [ "$owner" -ne 0 ] && [ "$owner" -ne "$(id -u)" ]; then
      echo "refusing $dir: it belongs to user $owner (an earlier layout let the group make it; remove it)" >&2
      return 1
    fi
    case $dir in
      "$root") mode=2751 ;;
      */db) mode=3770 ;;
      */log) mode=2770 ;;
      */apache) mode=0750 ;;
      *) mode=2750 ;;
    esac
    if [ "$owner" -eq "$(id -u)" ]; then
      chgrp "$group" "$dir" 2>/dev/null || true  # not a member: keep our group
      chmod "$mode" "$dir"
    fi
  done
  # The old settings store and its companions, where an earlier layout let
  # the group write: root's alone, or refused (the programs refuse them too).
  for name in registry.sqlite registry.sqlite-wal registry.sqlite-shm registry.sqlite-seq; do
    dir=$root/$name
    [ -e "$dir" ] || [ -L "$dir" ] || continue
    if [ -L "$dir" ] || [ ! -f "$dir" ]; then
      echo "refusing $dir: it is not a plain file (remove it)" >&2
      return 1
    fi
    read -r owner mode < <(stat -c '%u %a' "$dir")
    if { [ "$owner" -ne 0 ] && [ "$owner" -ne "$(id -u)" ]; } || (( 8#$mode & 8#022 )); then
      echo "refusing $dir: others than root could have written it (user $owner, mode $mode);" \
        "check its values, then move it by hand (README, \"Who may change what\")" >&2
      return 1
    fi
  done
}
