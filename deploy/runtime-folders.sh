# The runtime root and its folders, as the programs make them (sourced by
# ./quillmarch and the end-to-end scripts):
#
#   qm_runtime_folders ROOT GROUP
#
#   ROOT          3770 (sticky: members add their files, but never rename or
#                 remove what another user made, such as run/ or apache/)
#   ROOT/db, log, dumps
#                 2770: the group reads and writes
#   ROOT/run      2750: the service's sockets and the supervisor's pid files;
#                 the group enters and reads, only the owner writes
#
# all with the group GROUP when this user may give it, whatever the umask.
# A folder that is a link or belongs to another user than root or us is
# refused (status 1, the reason on standard error). Safe to run again.
qm_runtime_folders() {
  local root=$1 group=$2 dir owner mode
  (umask 022 && mkdir -p "$(dirname "$root")")
  for dir in "$root" "$root"/{db,log,run,dumps}; do
    if [ -L "$dir" ]; then
      echo "refusing $dir: it is a link" >&2
      return 1
    fi
    (umask 077 && mkdir -p "$dir")
    owner=$(stat -c %u "$dir")
    if [ "$owner" -ne 0 ] && [ "$owner" -ne "$(id -u)" ]; then
      echo "refusing $dir: it belongs to user $owner" >&2
      return 1
    fi
    case $dir in
      "$root") mode=3770 ;;
      */run) mode=2750 ;;
      *) mode=2770 ;;
    esac
    if [ "$owner" -eq "$(id -u)" ]; then
      chgrp "$group" "$dir" 2>/dev/null || true  # not a member: keep our group
      chmod "$mode" "$dir"
    fi
  done
}
