#!/bin/sh
# Fetches Debian's current kernel package (the dependency of
# linux-image-amd64) with apt-get download and unpacks it under
# build/vm/root with dpkg-deb -x: nothing is installed into the machine's
# /boot or /lib/modules. Prints the unpacked release (e.g. 6.1.0-58-amd64).
set -eu
vm=$1
mkdir -p "$vm"
pkg=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1)
[ -n "$pkg" ] || { echo "vmtest: apt knows no linux-image-amd64 (apt-get update?)" >&2; exit 1; }
release=${pkg#linux-image-}
if [ ! -f "$vm/root/boot/vmlinuz-$release" ]; then
  echo "vmtest: fetching $pkg" >&2
  rm -rf "$vm/root" "$vm"/linux-image-*.deb
  # apt's download user cannot write a build folder owned by root.
  (cd "$vm" && apt-get download -q "$pkg" >/dev/null 2>&1) ||
    (cd "$vm" && apt-get -o APT::Sandbox::User=root download -q "$pkg" >/dev/null)
  dpkg-deb -x "$vm"/linux-image-*.deb "$vm/root"
  rm -f "$vm"/linux-image-*.deb
fi
echo "$release"
