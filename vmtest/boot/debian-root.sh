#!/bin/sh
# The Debian 12 root the boot test starts: debootstrap's minimal system with
# systemd and the daemons the package depends on, made once and kept under
# DIR/base (about 300 MB). A root that is not complete (no DIR/base/.done)
# is made again. Prints the root's path.
#
#   vmtest/boot/debian-root.sh DIR
set -eu
dir=$1
base=$dir/base
if [ -f "$base/.done" ]; then
  echo "$base"
  exit 0
fi
rm -rf "$base"
mkdir -p "$dir"
# What the package needs at run time and the guest needs to boot, so that
# installing the package in the guest's root fetches nothing.
include=systemd,systemd-sysv,udev,iproute2,kmod,hostapd,wpasupplicant,lldpd,dnsmasq-base,nftables
include=$include,man-db,radsecproxy,libradcli4,libnl-3-200,libnl-route-3-200,libnftables1,libcap-ng0,libprotobuf32,zlib1g
# debootstrap can leave the root's /proc mounted (in a container, say):
# nothing of it may stay mounted in the machine, also when it fails.
unmount() {
  for m in "$base/proc" "$base/sys" "$base/dev/pts"; do
    if mountpoint -q "$m" 2>/dev/null; then umount "$m" || umount -l "$m"; fi
  done
}
trap unmount EXIT
debootstrap --variant=minbase --include="$include" bookworm "$base" http://deb.debian.org/debian >"$dir/debootstrap.log" 2>&1 || {
  tail -n 20 "$dir/debootstrap.log" >&2
  echo "debian-root: debootstrap failed (log: $dir/debootstrap.log)" >&2
  exit 1
}
touch "$base/.done"
echo "$base"
