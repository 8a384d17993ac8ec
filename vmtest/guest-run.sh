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
initrd=$vm/initramfs
rm -rf "$initrd" "$vm/initrd.gz"
mkdir -p "$initrd/bin" "$initrd/modules"
cp "$vm/busybox/bin/busybox" "$initrd/bin/busybox"
cp "$repo/vmtest/guest-init" "$initrd/init"
"$repo/vmtest/modules.py" "$modroot" "$transport" 9pnet_virtio 9p overlay > "$vm/modules.order"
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
  if [ "${VMTEST_SETUP:-0}" = 1 ]; then echo "cd /"; else printf 'cd %s\n' "$repo"; fi
  printf 'exec'
  for arg in "$@"; do printf " '%s'" "$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")"; done
  echo
} > "$out/command.sh"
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
trap 'kill -KILL $qemu_pid 2>/dev/null || true' INT TERM
start=$(date +%s)
while kill -0 "$qemu_pid" 2>/dev/null; do
  if [ $(($(date +%s) - start)) -ge "$timeout" ]; then
    kill -KILL "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    cat "$out/output" 2>/dev/null || true
    echo "vmtest: the $arch guest overran ${timeout} s and was stopped (console: $vm/console.log)" >&2
    exit 124
  fi
  sleep 1
done
wait "$qemu_pid" || true
cat "$out/output" 2>/dev/null || true
if [ ! -s "$out/status" ]; then
  echo "vmtest: the $arch guest ran no command: $(cat "$out/init-error" 2>/dev/null || echo "see $vm/console.log")" >&2
  tail -n 20 "$vm/console.log" >&2 || true
  exit 125
fi
echo "vmtest: $arch guest done in $(($(date +%s) - start)) s" >&2
exit "$(cat "$out/status")"
