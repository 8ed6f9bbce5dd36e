# Shared by the end-to-end scripts (sourced). e2e_start NAME BUILD_DIR ends
# the script as skipped (77) without root or Apache; otherwise it makes the
# group quillmarch when missing and a private folder $base (root, group
# quillmarch, 2770) for the test's runtime root, and sets QUILLMARCH_ROOT,
# QUILLMARCH_PREFIX, a namespace of the test's own and $ctl (qmsvc).
e2e_start() {
  local name=$1 build=$2
  [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root (workers run as www-data)"; exit 77; }
  command -v apache2 >/dev/null || { echo "skipped: no apache2"; exit 77; }
  getent group quillmarch >/dev/null || groupadd --system quillmarch
  base=$(mktemp -d "/tmp/qm-$name-XXXXXX")
  chown root:quillmarch "$base"
  chmod 2770 "$base"
  export QUILLMARCH_ROOT=$base/root
  export QUILLMARCH_PREFIX=$build
  export QUILLMARCH_NAMESPACE=qm-$name-$$
  ctl=$build/tools/qmsvc/qmsvc
}
