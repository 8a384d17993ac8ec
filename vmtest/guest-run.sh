#!/bin/sh
# Runs one command as root in a qemu guest of ARCH (armhf: the `virt`
# board; mipsel: the `malta` board): Debian's kernel of that architecture
# (guest-kernel.sh) on the Debian root of that architecture made by
# guest-root.sh, with the repository shared read-only at its own path
# (both under tmpfs overlays). The command runs in the repository's folder;
# its output is printed and its exit status is this script's. The guest has
# no network device at all.
#
#   vmtest/guest-run.sh ARCH [-t SECONDS] COMMAND [ARG...]
#
# Exit status: the command's; 124 when the guest overran SECONDS (it is
# killed, by its pid); 125 when the guest could not run the command.
# VMTEST_SETUP=1 runs the command with the root writable and without the
# repository (guest-root.sh's second stage).
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/vmtest/guest-lib.sh"
arch=${1:-}
. "$repo/vmtest/guest-arch.sh"
shift
vm=${VMTEST_DIR:-$repo/build/vm-$arch}
timeout=600
if [ "${1:-}" = "-t" ]; then timeout=$2; shift 2; fi
[ $# -gt 0 ] || { echo "usage: vmtest/guest-run.sh ARCH [-t SECONDS] COMMAND [ARG...]" >&2; exit 2; }
[ -d "$vm/root/usr" ] || { echo "vmtest: no root in $vm/root (vmtest/guest-root.sh $arch)" >&2; exit 125; }

release=$("$repo/vmtest/guest-kernel.sh" "$arch" "$vm")
modroot=$vm/kernel/lib/modules/$release

# One guest at a time per folder: the initramfs and the shares are here.
exec 9>"$vm/lock"
flock -n 9 || { echo "vmtest: another guest runs from $vm" >&2; exit 125; }

# The initramfs: busybox, /init and the modules of the shares in load
# order; every other module is loaded on demand from the root.
make_initrd "$vm" "$vm/busybox/bin/busybox" "$repo/vmtest/guest-init" "$modroot" "$transport" 9pnet_virtio 9p overlay

# The second share: the command in, its output and status out.
out=$vm/out
rm -rf "$out"
mkdir -p "$out"
if [ "${VMTEST_SETUP:-0}" = 1 ]; then folder=/; else folder=$repo; fi
write_command "$out" "$folder" "$@"
printf '%s\n' "$repo" > "$out/repo-path"
shares="-fsdev local,id=root,path=$vm/root,security_model=none,multidevs=remap"
if [ "${VMTEST_SETUP:-0}" = 1 ]; then
  : > "$out/setup"
else
  shares="$shares,readonly=on -fsdev local,id=repo,path=$repo,security_model=none,readonly=on,multidevs=remap"
  shares="$shares -device $ninep,fsdev=repo,mount_tag=repo"
fi

# shellcheck disable=SC2086 # the board's and the shares' words
"$qemu" $machine -accel tcg -m "$memory" -smp 1 -nodefaults -no-user-config -display none \
  -serial file:"$vm/console.log" -no-reboot -nic none \
  -kernel "$vm/kernel/boot/vmlinuz-$release" -initrd "$vm/initrd.gz" \
  -append "console=$console quiet panic=-1 rdinit=/init" \
  $shares -device "$ninep,fsdev=root,mount_tag=root" \
  -fsdev local,id=out,path="$out",security_model=none \
  -device "$ninep,fsdev=out,mount_tag=out" &
qemu_pid=$!
wait_guest "$qemu_pid" "$timeout" "$out" "$vm/console.log" "$arch guest"
