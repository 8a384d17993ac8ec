#!/bin/sh
# Fetches what a guest of ARCH boots with: Debian's current kernel of that
# architecture (the dependency of linux-image-FLAVOUR) and its static
# busybox (the initramfs' shell), with apt-get download, unpacked with
# dpkg-deb -x under VM_DIR/kernel and VM_DIR/busybox: nothing is
# installed. Prints the kernel's release (e.g. 6.1.0-58-armmp).
#
#   vmtest/guest-kernel.sh ARCH VM_DIR
set -eu
. "$(dirname "$0")/guest-arch.sh"
vm=$2
mkdir -p "$vm"
if ! dpkg --print-foreign-architectures | grep -qx "$deb_arch"; then
  dpkg --add-architecture "$deb_arch"
fi
if ! apt-cache show "linux-image-$flavour:$deb_arch" >/dev/null 2>&1; then
  apt-get -o DPkg::Lock::Timeout=300 update -q >/dev/null
fi
pkg=$(apt-cache depends "linux-image-$flavour:$deb_arch" |
  sed -n "s/^ *Depends: \(linux-image-[0-9].*-$flavour\)\(:$deb_arch\)\?\$/\1/p" | head -n 1)
[ -n "$pkg" ] || { echo "vmtest: apt knows no linux-image-$flavour:$deb_arch" >&2; exit 1; }
release=${pkg#linux-image-}

fetch() { # PACKAGE FOLDER
  rm -rf "$2" "$vm"/debs
  mkdir -p "$vm/debs"
  # apt's download user cannot write a build folder owned by root.
  (cd "$vm/debs" && apt-get download -q "$1" >/dev/null 2>&1) ||
    (cd "$vm/debs" && apt-get -o APT::Sandbox::User=root download -q "$1" >/dev/null)
  dpkg-deb -x "$vm"/debs/*.deb "$2"
  rm -rf "$vm/debs"
}
if [ ! -f "$vm/kernel/boot/vmlinuz-$release" ]; then
  echo "vmtest: fetching $pkg:$deb_arch" >&2
  fetch "$pkg:$deb_arch" "$vm/kernel"
fi
if [ ! -x "$vm/busybox/bin/busybox" ]; then
  fetch "busybox-static:$deb_arch" "$vm/busybox"
fi
echo "$release"
