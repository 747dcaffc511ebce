#!/bin/sh
# Installs the named Debian packages that are not installed yet, without the packages they merely recommend. As
# root it runs apt-get, showing apt's own list, sizes and progress (and first `apt-get update` when the package
# lists do not know a package, as on a fresh image); otherwise it prints the command to run and fails.
missing=""
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing Debian packages:$missing (and what they need)"
  export DEBIAN_FRONTEND=noninteractive
  for package in $missing; do
    if ! apt-cache policy "$package" 2>/dev/null | grep -q "Candidate: [^(]"; then
      echo "the package lists do not know $package: apt-get update"
      apt-get update || exit 1
      break
    fi
  done
  apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 $missing || {
    echo "apt-get could not install:$missing" >&2
    exit 1
  }
else
  command -v sudo >/dev/null 2>&1 && sudo="sudo " || sudo=""
  echo "missing Debian packages:$missing" >&2
  if [ -n "$sudo" ]; then
    echo "install them with: sudo apt-get update && sudo apt-get install -y --no-install-recommends$missing" >&2
  else
    echo "install them as root with: apt-get update && apt-get install -y --no-install-recommends$missing" >&2
  fi
  exit 1
fi
