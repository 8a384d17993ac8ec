#!/bin/sh
# Runs one command as root inside a qemu guest that boots Debian's kernel
# (kernel.sh) on this machine's own userspace: the host's root shared
# read-only over 9p under a tmpfs overlay. The command runs in the
# repository's folder; its output is printed and its exit status is this
# script's. The guest has no network device at all.
#
#   vmtest/run.sh [-t SECONDS] COMMAND [ARG...]
#
# Exit status: the command's; 124 when the guest overran SECONDS (it is
# killed, by its pid); 125 when the guest could not run the command.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/vmtest/guest-lib.sh"
vm=${VMTEST_DIR:-$repo/build/vm}
timeout=480
if [ "${1:-}" = "-t" ]; then timeout=$2; shift 2; fi
[ $# -gt 0 ] || { echo "usage: vmtest/run.sh [-t SECONDS] COMMAND [ARG...]" >&2; exit 2; }

release=$("$repo/vmtest/kernel.sh" "$vm")
modroot=$vm/root/lib/modules/$release

# One guest at a time per folder: the initramfs and the shares are here.
mkdir -p "$vm"
exec 9>"$vm/lock"
flock -n 9 || { echo "vmtest: another guest runs from $vm" >&2; exit 125; }

# The ELF inside the image, booted through its PVH note, saves the
# decompression under emulation (about half the boot); the image itself
# when no such ELF is found.
kernel=$vm/root/boot/vmlinuz-$release
if [ ! -s "$vm/vmlinux-$release" ]; then
  "$repo/vmtest/extract-vmlinux.py" "$kernel" "$vm/vmlinux-$release.tmp" &&
    mv "$vm/vmlinux-$release.tmp" "$vm/vmlinux-$release" || rm -f "$vm/vmlinux-$release.tmp"
fi
[ -s "$vm/vmlinux-$release" ] && kernel=$vm/vmlinux-$release

# The initramfs: busybox, /init and the modules in load order.
# shellcheck disable=SC2046 # one word per module
make_initrd "$vm" /bin/busybox "$repo/vmtest/init" "$modroot" $(grep -v '^#' "$repo/vmtest/modules.list")

# The second share: the command in, its output and status out.
out=$vm/out
rm -rf "$out"
mkdir -p "$out"
write_command "$out" "$repo" "$@"

qemu-system-x86_64 -accel tcg -m 512 -smp 1 -nodefaults -no-user-config -display none \
  -serial file:"$vm/console.log" -no-reboot -nic none \
  -kernel "$kernel" -initrd "$vm/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1 rdinit=/init" \
  -fsdev local,id=host,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=host,mount_tag=host \
  -fsdev local,id=out,path="$out",security_model=none \
  -device virtio-9p-pci,fsdev=out,mount_tag=out &
qemu=$!
wait_guest "$qemu" "$timeout" "$out" "$vm/console.log" guest
