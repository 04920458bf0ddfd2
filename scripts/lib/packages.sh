# Sourced by the scripts that install Debian packages: one way to do it.
#
# APT_GET runs apt-get without questions, through sudo when not root, and waits for
# another apt-get's lock instead of failing.
# install_missing PKG...: installs those of the packages that are not installed yet,
# after an apt-get update; does nothing when all are there. Returns apt-get's status.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
APT_GET=(env DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600)

install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  "${APT_GET[@]}" update && "${APT_GET[@]}" install -y --no-install-recommends "${missing[@]}"
}
