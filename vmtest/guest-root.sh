#!/bin/sh
# Makes the root of an armhf or mipsel guest under VM_DIR, without
# debootstrap and without running anything of the target's architecture:
# apt resolves the dependency closure of the packages below for that
# architecture alone (an empty dpkg status, so nothing of this machine
# counts as installed), downloads it into VM_DIR/debs (kept: only new
# versions are fetched again) and dpkg-deb -x unpacks every package into
# VM_DIR/root. No maintainer script runs: the system users the daemons
# drop to are written here, depmod runs here on the kernel's modules
# (it reads modules of any architecture), and the tree becomes an ext4
# image (VM_DIR/root.img, mke2fs -d: no mount, no loop device). Made again
# only when a package's version or the list changes.
#
#   vmtest/guest-root.sh ARCH VM_DIR
# Prints the kernel's release (e.g. 6.1.0-58-armmp).
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
arch=$1
mkdir -p "$2"
vm=$(cd "$2" && pwd) # apt takes a relative folder from its own
. "$repo/vmtest/guest-arch.sh"

# The daemons the backend drives and their libraries, the programs and
# Python modules of the namespace tests and their RADIUS servers, the
# libraries ethcfg, libkvd.so and eth-portauth link (radcli is loaded on
# demand), a shell and coreutils, kmod for the kernel's module autoloading,
# procps for the memory figures, busybox for the initramfs.
packages="busybox-static dash coreutils util-linux base-files netbase kmod procps libcap2-bin
iproute2 iputils-ping openssl hostapd wpasupplicant lldpd dnsmasq-base nftables freeradius
python3 python3-pytest python3-pyroute2
libnl-3-200 libnl-route-3-200 libnftables1 libcap-ng0 zlib1g libprotobuf32 libradcli4 libstdc++6"

kpkg=$(apt-cache depends "linux-image-$flavour:$deb_arch" |
  sed -n "s/^ *Depends: \(linux-image-[0-9].*-$flavour\)\(:$deb_arch\)\{0,1\}\$/\1/p" | head -n 1)
[ -n "$kpkg" ] || { echo "vmtest: apt knows no linux-image-$flavour:$deb_arch (apt-get update?)" >&2; exit 1; }
release=${kpkg#linux-image-}

mkdir -p "$vm/debs/partial"
# apt for the target's architecture alone, as if nothing were installed.
: > "$vm/dpkg-status"
set -- -o Dir::State::status="$vm/dpkg-status" -o APT::Architecture="$deb_arch" \
  -o APT::Architectures::="$deb_arch" -o Debug::NoLocking=1 -o Dir::Cache::archives="$vm/debs" \
  -o APT::Sandbox::User=root -q -y --no-install-recommends
# Every package's file, also those already downloaded (apt names only the
# ones missing from the folder it is given).
mkdir -p "$vm/no-debs/partial"
# shellcheck disable=SC2086 # one word per package
apt-get "$@" -o Dir::Cache::archives="$vm/no-debs" install --print-uris $packages "$kpkg" > "$vm/uris" ||
  { echo "vmtest: apt cannot resolve the $arch root's packages" >&2; exit 1; }
debs=$(sed -n "s/^'[^']*' \([^ ]*\.deb\) .*/\1/p" "$vm/uris" | sort)
[ -n "$debs" ] || { echo "vmtest: apt resolved no package for the $arch root" >&2; exit 1; }
# The packages' files and this script: a change of either makes it anew.
wanted="$debs
$(sha256sum < "$0")"
if [ -f "$vm/root.img" ] && [ -f "$vm/root/.vmtest-root" ] && [ "$(cat "$vm/root/.vmtest-root")" = "$wanted" ]; then
  echo "$release"
  exit 0
fi

start=$(date +%s)
echo "vmtest: making the $arch root ($(echo "$debs" | wc -l) packages)" >&2
# shellcheck disable=SC2086
apt-get "$@" install --download-only $packages "$kpkg" > "$vm/download.log" 2>&1 ||
  { tail -n 20 "$vm/download.log" >&2; exit 1; }
rm -rf "$vm/root" "$vm/root.new" "$vm/root.img"
mkdir -p "$vm/root.new"
for deb in $debs; do
  dpkg-deb -x "$vm/debs/$deb" "$vm/root.new"
done
# Versions Debian has replaced since.
for deb in "$vm"/debs/*.deb; do
  echo "$debs" | grep -qxF "$(basename "$deb")" || rm -f "$deb"
done
r=$vm/root.new
[ -e "$r/bin/sh" ] || ln -s dash "$r/bin/sh"
# What the maintainer scripts would have made: the system users and
# groups the daemons drop to, the files dpkg's alternatives link.
cat > "$r/etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/bin/sh
_lldpd:x:100:101:lldpd:/run/lldpd:/usr/sbin/nologin
dnsmasq:x:101:65534:dnsmasq:/var/lib/misc:/usr/sbin/nologin
freerad:x:102:102:freerad:/etc/freeradius:/usr/sbin/nologin
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
PASSWD
cat > "$r/etc/group" <<'GROUP'
root:x:0:
_lldpd:x:101:
freerad:x:102:
ssl-cert:x:103:freerad
nogroup:x:65534:
GROUP
printf 'root:*::0:99999:7:::\n' > "$r/etc/shadow"
chmod 0640 "$r/etc/shadow"
printf 'passwd: files\ngroup: files\nshadow: files\nhosts: files\n' > "$r/etc/nsswitch.conf"
printf '127.0.0.1 localhost\n::1 localhost\n' > "$r/etc/hosts"
echo vmtest > "$r/etc/hostname"
# /var/run and /var/lock are the links base-files' postinst makes:
# iproute2 names network namespaces under /run, pyroute2 under /var/run.
rm -rf "$r/var/run" "$r/var/lock"
ln -s /run "$r/var/run"
ln -s /run/lock "$r/var/lock"
mkdir -p "$r/root" "$r/run" "$r/tmp" "$r/proc" "$r/sys" "$r/dev" "$r/var/tmp" "$r/var/log" "$r/mnt/vmtest-out"
chmod 1777 "$r/tmp" "$r/var/tmp"
# Python's compiled modules, which the packages' postinst would write: a
# module compiled at each import is most of a test run's start under
# emulation. Compiled files do not depend on the architecture, so this
# machine's Python of the same version makes them.
py=$(readlink "$r/usr/bin/python3")
if command -v "/usr/bin/$py" >/dev/null; then
  "/usr/bin/$py" -m compileall -q -j 0 -s "$r" -p / "$r/usr/lib/$py" "$r/usr/lib/python3/dist-packages" >/dev/null ||
    echo "vmtest: some of the $arch root's Python modules did not compile (the guest compiles them)" >&2
fi
# The kernel's modules where its modprobe looks, with their index.
depmod -b "$r" "$release"
echo "$wanted" > "$r/.vmtest-root"
# Room for what the tests write (the guest's writes go to qemu's snapshot
# file, never into the image).
size=$(($(du -sm "$r" | cut -f1) + 256))
mke2fs -q -t ext4 -O ^has_journal -L root -d "$r" "$vm/root.img.new" "${size}M" > "$vm/mke2fs.log" 2>&1 || { cat "$vm/mke2fs.log" >&2; exit 1; }
mv "$r" "$vm/root"
mv "$vm/root.img.new" "$vm/root.img"
echo "vmtest: $arch root made in $(($(date +%s) - start)) s ($size MiB)" >&2
echo "$release"
