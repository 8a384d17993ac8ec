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
initrd=$vm/initramfs
rm -rf "$initrd" "$vm/initrd.gz"
mkdir -p "$initrd/bin" "$initrd/modules"
cp /bin/busybox "$initrd/bin/busybox"
cp "$repo/vmtest/init" "$initrd/init"
grep -v '^#' "$repo/vmtest/modules.list" | xargs "$repo/vmtest/modules.py" "$modroot" > "$vm/modules.order"
: > "$initrd/modules/order"
while read -r path; do
  name=$(basename "$path")
  cp "$modroot/$path" "$initrd/modules/$name"
  echo "$name" >> "$initrd/modules/order"
done < "$vm/modules.order"
(cd "$initrd" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 > "$vm/initrd.gz"

# The second share: the command in, its output and status out.
out=$vm/out
rm -rf "$out"
mkdir -p "$out"
{
  echo "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8"
  for var in ETHCFG ETHCFG_EXAMPLES VMTEST_PYTEST_ARGS; do
    eval "val=\${$var:-}"
    [ -n "$val" ] && printf 'export %s=%s\n' "$var" "$(printf '%s' "$val" | sed "s/'/'\\\\''/g; s/^/'/; s/\$/'/")"
  done
  printf 'cd %s\n' "$repo"
  printf 'exec'
  for arg in "$@"; do printf " '%s'" "$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")"; done
  echo
} > "$out/command.sh"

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
start=$(date +%s)
while kill -0 "$qemu" 2>/dev/null; do
  if [ $(($(date +%s) - start)) -ge "$timeout" ]; then
    kill -KILL "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
    cat "$out/output" 2>/dev/null || true
    echo "vmtest: the guest overran ${timeout} s and was stopped (console: $vm/console.log)" >&2
    exit 124
  fi
  sleep 1
done
wait "$qemu" || true
cat "$out/output" 2>/dev/null || true
if [ ! -s "$out/status" ]; then
  echo "vmtest: the guest ran no command: $(cat "$out/init-error" 2>/dev/null || echo "see $vm/console.log")" >&2
  tail -n 20 "$vm/console.log" >&2 || true
  exit 125
fi
echo "vmtest: done in $(($(date +%s) - start)) s" >&2
exit "$(cat "$out/status")"
