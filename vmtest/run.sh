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
vm=${VMTEST_DIR:-$repo/build/vm}
timeout=480
if [ "${1:-}" = "-t" ]; then timeout=$2; shift 2; fi
[ $# -gt 0 ] || { echo "usage: vmtest/run.sh [-t SECONDS] COMMAND [ARG...]" >&2; exit 2; }

release=$("$repo/vmtest/kernel.sh" "$vm")

# One guest at a time per folder: the initramfs and the shares are here.
mkdir -p "$vm"
exec 9>"$vm/lock"
flock -n 9 || { echo "vmtest: another guest runs from $vm" >&2; exit 125; }

. "$repo/vmtest/guest.sh"
kernel=$(guest_kernel "$vm" "$release")
guest_initrd "$vm" "$release" "$repo/vmtest/init" "$repo/vmtest/modules.list"

# The second share: the command in, its output and status out.
out=$vm/out
rm -rf "$out"
mkdir -p "$out"
guest_command "$out" "$repo" "$@"

qemu-system-x86_64 -accel tcg -m 512 -smp 1 -nodefaults -no-user-config -display none \
  -serial file:"$vm/console.log" -no-reboot -nic none \
  -kernel "$kernel" -initrd "$vm/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1 rdinit=/init" \
  -fsdev local,id=host,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=host,mount_tag=host \
  -fsdev local,id=out,path="$out",security_model=none \
  -device virtio-9p-pci,fsdev=out,mount_tag=out &
qemu=$!
trap 'kill -KILL $qemu 2>/dev/null || true' INT TERM
status=0
guest_finish vmtest "$qemu" "$timeout" "$out" "$vm" || status=$?
exit "$status"
