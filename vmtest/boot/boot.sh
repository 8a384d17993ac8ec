#!/bin/sh
# The boot test: a Debian 12 root (debian-root.sh, cached) with the ethcfg
# package installed by apt-get, booted under qemu with systemd as PID 1.
# Its ports are veth pairs made at boot (ethcfg-test-ports.service); the
# checks (guest/ethcfg-boot-check.sh) run once ethcfg.service has started
# and write their results to the output share, then the guest powers off.
# No network device at all; one vCPU. Root only.
#
#   vmtest/boot/boot.sh [-t SECONDS] DEB_FOLDER
#
# Exit status: 0 when every check passed; 1 when one failed; 124 when the
# guest overran SECONDS (it is killed, by its pid); 125 when it never ran
# the checks.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
vm=${VMTEST_BOOT_DIR:-$repo/build/vm-deb}
timeout=600
if [ "${1:-}" = "-t" ]; then timeout=$2; shift 2; fi
[ $# -eq 1 ] || { echo "usage: vmtest/boot/boot.sh [-t SECONDS] DEB_FOLDER" >&2; exit 2; }
deb=$(ls "$1"/ethcfg_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "boot test: no ethcfg_*.deb in $1 (make deb)" >&2; exit 2; }

if [ "$(id -u)" -ne 0 ]; then
  echo "boot test: skipped: needs root (debootstrap, chroot, the 9p shares)"
  exit 0
fi
"$repo/scripts/install-deps.sh" debootstrap qemu-system-x86 busybox-static
mkdir -p "$vm"
exec 9>"$vm/lock"
flock -n 9 || { echo "boot test: another guest runs from $vm" >&2; exit 125; }

base=$("$here/debian-root.sh" "$vm")
release=$("$repo/vmtest/kernel.sh" "$vm")

# The guest's root: a copy of the cached one, the package installed as a
# user would (with man-db, so that systemd-analyze verify finds the units'
# manual pages), the test's ports, configuration and checks added.
root=$vm/guest-root
rm -rf "$root"
cp -a "$base" "$root"
cp "$deb" "$root/tmp/"
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"   # nothing starts in the chroot
chmod +x "$root/usr/sbin/policy-rc.d"
chroot "$root" env DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 \
  apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" man-db > "$vm/apt.log" 2>&1 || {
  tail -n 20 "$vm/apt.log" >&2
  echo "boot test: apt-get install of $(basename "$deb") failed in the Debian root" >&2
  exit 125
}
rm -f "$root/usr/sbin/policy-rc.d" "$root/tmp/$(basename "$deb")"
cp "$here/guest/HOST.json" "$here/guest/config.json" "$root/etc/ethcfg/"
cp "$here/guest/ethcfg-test-ports.service" "$here/guest/ethcfg-boot-check.service" "$root/etc/systemd/system/"
mkdir -p "$root/usr/local/lib"
cp "$here/guest/ethcfg-boot-check.sh" "$root/usr/local/lib/"
chroot "$root" systemctl -q enable ethcfg-test-ports.service ethcfg-boot-check.service
# Debian's own lldpd service would send LLDP on the same ports.
chroot "$root" systemctl -q mask lldpd.service
# Debian's wpa_supplicant service wants D-Bus, which this root lacks.
chroot "$root" systemctl -q mask wpa_supplicant.service
# Nothing to scrub on a root of 9p and tmpfs; it only slows the boot.
chroot "$root" systemctl -q mask e2scrub_reap.service
: > "$root/etc/fstab"
echo ethcfg-boot > "$root/etc/hostname"

# The kernel as the VLAN tests boot it (vmtest/README.md), this folder's init.
. "$repo/vmtest/guest.sh"
kernel=$(guest_kernel "$vm" "$release")
guest_initrd "$vm" "$release" "$here/init" "$repo/vmtest/modules.list" "$here/modules.list"

out=$vm/out
rm -rf "$out"
mkdir -p "$out"
qemu-system-x86_64 -accel tcg -m 768 -smp 1 -nodefaults -no-user-config -display none \
  -serial file:"$vm/console.log" -no-reboot -nic none \
  -kernel "$kernel" -initrd "$vm/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1 no_timer_check rdinit=/init systemd.show_status=0" \
  -fsdev local,id=root,path="$root",security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=root,mount_tag=root \
  -fsdev local,id=out,path="$out",security_model=none \
  -device virtio-9p-pci,fsdev=out,mount_tag=out &
qemu=$!
trap 'kill -KILL $qemu 2>/dev/null || true' INT TERM EXIT
start=$(date +%s)
if ! guest_wait "$qemu" "$timeout"; then
  cat "$out/output" 2>/dev/null || true
  echo "boot test: the guest overran ${timeout} s and was stopped (console: $vm/console.log)" >&2
  exit 124
fi
trap - INT TERM EXIT
guest_report "boot test" "$out" "$vm" "$start" || exit 125
[ "$(cat "$out/status")" = 0 ]
