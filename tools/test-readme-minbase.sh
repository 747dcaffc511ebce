#!/bin/sh
# Runs the README's command blocks as printed on a minimal Debian (debootstrap --variant=minbase), once as root and
# once as an ordinary user, each in a fresh copy of the root. The repository is this checkout's HEAD, cloned from
# a bare copy inside the root in place of `<this repository>`.
#   usage (as root, with network): tools/test-readme-minbase.sh [WORK_FOLDER]     (default: a new folder in /tmp)
#   RUNS="root user" (the default) picks the runs; JOBS=N is passed to make.
# The ordinary user runs every command itself; where a make target stops and prints the apt-get command to run as
# root, root runs that command, and the user runs the target again, as the README says. Commands that need a sound
# card or a keyboard are left out, named in the log; `jackd -d alsa` runs as the printed `jackd -d dummy`.
# The base root is kept in WORK_FOLDER/base for a rerun; each run's log is WORK_FOLDER/{root,user}.log.
set -eu
source=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /tmp/vx-minbase-XXXXXX)}
mkdir -p "$work"
[ "$(id -u)" -eq 0 ] || { echo "run as root (debootstrap and chroot need it)" >&2; exit 1; }
sh "$source/tools/ensure-packages.sh" debootstrap git

# The mirror apt on this machine uses, from deb822 sources or a one-line list.
mirror=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' | grep '/debian/*$' | head -n 1)
[ -n "$mirror" ] || mirror=$(grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' | grep '/debian/*$' | head -n 1)
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
if [ ! -x "$work/base/bin/sh" ]; then
  echo "debootstrap --variant=minbase $suite from $mirror"
  debootstrap --variant=minbase "$suite" "$work/base" "$mirror" > "$work/debootstrap.log" 2>&1 \
    || { tail -n 20 "$work/debootstrap.log"; exit 1; }
fi

# The README's shell blocks, one file per section: "Set-up.sh", "Install.sh", ...
mkdir -p "$work/blocks"
rm -f "$work/blocks/"*.sh
awk -v out="$work/blocks" '
  /^## / { section = substr($0, 4); gsub(/[^A-Za-z0-9-]/, "_", section) }
  /^```sh/ { inside = 1; next }
  /^```/ { inside = 0 }
  inside { print >> (out "/" section ".sh") }' "$source/README.md"

mounted=""
cleanup() { for m in $mounted; do umount -l "$m" 2>/dev/null || true; done; }
trap cleanup EXIT

# run_readme NAME USER: a fresh copy of the base root, the README's blocks run in it by USER (root or tester).
run_readme() {
  name=$1 user=$2 root="$work/$1"
  log="$work/$name.log"
  # A run that was killed may have left its bind mounts: never delete through them into the machine's /dev.
  if grep -q " $root/" /proc/mounts; then echo "still mounted below $root: umount first" >&2; exit 1; fi
  rm -rf "$root"
  cp -a "$work/base" "$root"
  for m in proc sys dev dev/pts dev/shm; do mount --bind "/$m" "$root/$m"; mounted="$root/$m $mounted"; done
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  git clone -q --bare "$source" "$root/srv/vx-modules.git"
  chroot "$root" useradd -m -s /bin/sh tester
  chroot "$root" chown -R "$user:$user" /srv/vx-modules.git # the user's own remote, as a cloned URL would be
  : > "$log"
  # as WHO: a command line in the root, from the user's home (or the clone once it exists), logged.
  as() {
    who=$1; shift
    home=/root; [ "$who" = tester ] && home=/home/tester
    dir=$home; [ -d "$root$home/vx-modules" ] && dir=$home/vx-modules
    echo "[$name] $who\$ $*" | tee -a "$log"
    chroot --userspec="$who:$who" "$root" env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
      TERM=dumb ${JOBS:+JOBS=$JOBS} sh -c "cd '$dir' && $*" >> "$log" 2>&1
  }
  # A README line, run by the user; when it prints the apt-get command for root, root runs it and the user again.
  line() {
    if as "$user" "$1"; then return 0; fi
    fix=$(grep -o 'install them as root with: .*' "$log" | tail -n 1 | sed 's/^install them as root with: //')
    [ "$user" != root ] && [ -n "$fix" ] || { echo "[$name] FAILED: $1" | tee -a "$log"; tail -n 30 "$log"; return 1; }
    as root "$fix" && as "$user" "$1" || { echo "[$name] FAILED: $1" | tee -a "$log"; tail -n 30 "$log"; return 1; }
  }
  # The set-up's first block is root's (apt-get); the rest is the user's own.
  as root "$(sed -n 1p "$work/blocks/Set-up.sh")"
  line "$(sed -n 2p "$work/blocks/Set-up.sh" | sed 's|<this repository>|/srv/vx-modules.git|')"
  while IFS= read -r command; do line "$command"; done < "$work/blocks/Set-up.sh.rest"
  # Hear it: the players' packages as the comments name them, and the voice patch offline.
  for package in alsa-utils pipewire-bin sox; do as root "apt-get install -y --no-install-recommends $package"; done
  as "$user" "command -v aplay && command -v pw-play && command -v play"
  echo "[$name] left out (sound card): the players themselves and vxhost play --connect to a keyboard" | tee -a "$log"
  line "build/host/vxhost render examples/voice.json --midi examples/tune.mid -o tune.wav"
  # Play it, on the printed dummy server, with the file.
  line "(jackd -d dummy >/dev/null 2>&1 & echo \$! > /tmp/jackd.pid; jack_wait -w -t 10 && $(grep 'play .*--midi' "$work/blocks/Play_it__MIDI_voices.sh" | sed 's/  *# .*$//'); status=\$?; kill \$(cat /tmp/jackd.pid); exit \$status)"
  # The LV2 block, but jalv (it needs a JACK server and plays until stopped).
  grep -v '^jalv ' "$work/blocks/Use_it_in_a_DAW__LV2.sh" | while IFS= read -r command; do line "$command"; done
  # Install (root's, as the README says), then the module-template block on the installed kit, then uninstall.
  clone=/root/vx-modules; [ "$user" = tester ] && clone=/home/tester/vx-modules
  as root "cd $clone && make install"
  line "$(sed 's/  *# .*$//' "$work/blocks/Write_your_own_module.sh" | awk '{ printf "%s%s", (NR > 1 ? " && " : ""), $0 }')"
  as root "cd $clone && make uninstall"
  echo "[$name] all README blocks passed" | tee -a "$log"
  cleanup
  mounted=""
}

# Set-up's second block is a file of its own for the loop above.
sed -n '3,$p' "$work/blocks/Set-up.sh" > "$work/blocks/Set-up.sh.rest"
for run in ${RUNS:-root user}; do
  case $run in root) run_readme root root ;; user) run_readme user tester ;; esac
done
