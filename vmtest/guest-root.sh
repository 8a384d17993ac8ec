#!/bin/sh
# Makes the Debian root of an armhf or mipsel guest once, under
# VM_DIR/root: debootstrap's first stage here (it only unpacks; nothing of
# the target's architecture runs on this machine, no binfmt needed), the
# kernel's modules copied in, then the second stage and depmod inside a
# guest of that architecture (guest-run.sh, VMTEST_SETUP=1). It holds the
# programs the namespace tests run and the libraries the cross-built
# Linux platform links. Made again only when the package list changes; an
# unfinished root is made anew.
#
#   vmtest/guest-root.sh ARCH VM_DIR
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
arch=$1 vm=$2
. "$repo/vmtest/guest-arch.sh"

# The daemons the backend drives, the tests' programs and Python modules,
# the tests' RADIUS servers, the libraries ethcfg, libkvd.so and
# eth-portauth link (radcli is loaded on demand), kmod for the kernel's
# module autoloading and procps for the memory figures.
packages="hostapd wpasupplicant lldpd dnsmasq-base nftables iproute2 iputils-ping libcap2-bin openssl
python3-pytest python3-pyroute2 freeradius radsecproxy
libnl-3-200 libnl-route-3-200 libnftables1 libcap-ng0 zlib1g libprotobuf32 libradcli4 kmod procps"
release=$("$repo/vmtest/guest-kernel.sh" "$arch" "$vm")
wanted="$(echo $packages) kernel $release"
if [ -f "$vm/root/.vmtest-root" ] && [ "$(cat "$vm/root/.vmtest-root")" = "$wanted" ]; then
  exit 0
fi

suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The mirror this machine's apt uses for that suite (debootstrap's own
# default when none is found).
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null |
  awk -v s="$suite" '$2 == s { print $1; exit }')
start=$(date +%s)
echo "vmtest: making the $arch root (debootstrap $suite, first stage)" >&2
rm -rf "$vm/root" "$vm/root.tmp"
mkdir -p "$vm"
debootstrap --foreign --arch="$deb_arch" --variant=minbase --include="$(echo $packages | tr ' ' ,)" \
  "$suite" "$vm/root.tmp" ${mirror:+"$mirror"} > "$vm/debootstrap.log" 2>&1 ||
  { tail -n 20 "$vm/debootstrap.log" >&2; exit 1; }
mkdir -p "$vm/root.tmp/usr/lib/modules"
cp -a "$vm/kernel/lib/modules/$release" "$vm/root.tmp/usr/lib/modules/"
# dpkg's syncs are round trips to this machine over 9p, and a root whose
# second stage did not finish is made anew anyway.
echo force-unsafe-io > "$vm/root.tmp/etc/dpkg/dpkg.cfg.d/vmtest-unsafe-io"
mv "$vm/root.tmp" "$vm/root"

echo "vmtest: second stage in the $arch guest" >&2
# The guest's /dev is its devtmpfs already: debootstrap, told it runs in
# a container, makes no device nodes (which it cannot over 9p).
VMTEST_SETUP=1 "$repo/vmtest/guest-run.sh" "$arch" -t "${VMTEST_ROOT_SECONDS:-1500}" /bin/sh -c \
  "container=lxc /debootstrap/debootstrap --second-stage && depmod -a $release && apt-get clean" > "$vm/second-stage.log" 2>&1 ||
  { tail -n 30 "$vm/second-stage.log" >&2; exit 1; }
echo "$wanted" > "$vm/root/.vmtest-root"
echo "vmtest: $arch root made in $(($(date +%s) - start)) s" >&2
