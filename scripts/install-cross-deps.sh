#!/bin/sh
# What a cross build of the whole Linux platform needs for one Debian
# architecture (armhf or mipsel): Debian's cross compiler, qemu-user for
# the plug-in's tests, protoc and GoogleTest's sources (through
# install-deps.sh), then the target's libraries and headers unpacked into a
# sysroot of the build's own (build/sysroot-ARCH) with apt-get download and
# dpkg-deb -x. Nothing of the target's architecture is installed into the
# machine: its -dev packages of two architectures cannot be installed side
# by side (liblldpctl-dev and libradcli-dev are not co-installable), and a
# multiarch library must carry the very version of the machine's libc6,
# which the mipsel archive does not follow (no security updates).
#
#   scripts/install-cross-deps.sh ARCH SYSROOT
set -eu
arch=$1 sysroot=$2
cd "$(dirname "$0")/.."
case $arch in
  armhf) triple=arm-linux-gnueabihf ;;
  mipsel) triple=mipsel-linux-gnu ;;
  *) echo "install-cross-deps: ARCH must be armhf or mipsel" >&2; exit 2 ;;
esac
./scripts/install-deps.sh "g++-$triple" qemu-user googletest protobuf-compiler pkg-config

# The target's libraries the Linux platform links (and theirs), by
# package (radcli.pc names gnutls and nettle, whose .pc files name
# theirs); headers that are the same on every architecture come along so
# that the build looks only into the sysroot.
libs="libnl-3-dev libnl-3-200 libnl-route-3-dev libnl-route-3-200 liblldpctl-dev lldpd libbsd0 libmd0
libnftables-dev libnftables1 libnftnl11 libmnl0 libjansson4 libgmp10 libxtables12
libcap-ng-dev libcap-ng0 zlib1g-dev zlib1g libprotobuf-dev libprotobuf32 libprotobuf-lite32
libradcli-dev libradcli4 libgnutls28-dev nettle-dev libtasn1-6-dev libidn2-dev libp11-kit-dev libgmp-dev"
common="nlohmann-json3-dev libcli11-dev"

# The same package list makes the same sysroot: it is made again only when
# the list changed.
stamp=$sysroot/.packages
wanted=$(printf '%s\n' $libs | sed "s/\$/:$arch/"; printf '%s\n' $common)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  echo "sysroot: $sysroot is up to date"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  # apt only knows packages of the architectures dpkg was told of.
  $SUDO dpkg --add-architecture "$arch"
fi
if ! apt-cache show "libnl-3-200:$arch" >/dev/null 2>&1; then
  $SUDO apt-get -o DPkg::Lock::Timeout=300 update -q >/dev/null
fi

echo "sysroot: unpacking $(echo "$wanted" | wc -l) packages of $arch into $sysroot"
# Made beside and then put in place, so that a build using the old one
# never sees half a sysroot.
new=$sysroot.new
rm -rf "$new"
mkdir -p "$new/debs"
# apt's download user cannot write a build folder owned by root.
# shellcheck disable=SC2086 # one word per package
(cd "$new/debs" && apt-get download -q $wanted >/dev/null 2>&1) ||
  (cd "$new/debs" && apt-get -o APT::Sandbox::User=root download -q $wanted >/dev/null)
for deb in "$new"/debs/*.deb; do
  dpkg-deb -x "$deb" "$new"
done
rm -rf "$new/debs"
# A link to an absolute path (libfoo.so -> /lib/TRIPLE/libfoo.so.1) means
# the same file inside the sysroot.
find "$new" -type l | while read -r link; do
  target=$(readlink "$link")
  case $target in /*) ln -sfn "$sysroot$target" "$link" ;; esac
done
echo "$wanted" > "$new/.packages"
rm -rf "$sysroot"
mv "$new" "$sysroot"
echo "sysroot: $sysroot ready for $triple"
