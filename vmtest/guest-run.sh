#!/bin/sh
# Runs one command as root in a qemu guest of ARCH (armhf: the `virt`
# board; mipsel: the `malta` board) on Debian's kernel and a Debian root of
# that architecture (guest-root.sh), with the repository's files the
# command needs on a disk of their own at the repository's path. The
# command runs in the repository's folder; its output is printed and its
# exit status is this script's. The guest has no network device at all.
#
#   vmtest/guest-run.sh ARCH [-t SECONDS] COMMAND [ARG...]
#
# GUEST_FILES: the repository's paths the guest gets (default "tests
# examples"; a cross build's bin/ is added by guest-suite.sh).
# Exit status: the command's; 124 when the guest overran SECONDS (it is
# killed, by its pid); 125 when the guest could not run the command.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-}
. "$repo/vmtest/guest-arch.sh"
shift
vm=${VMTEST_DIR:-$repo/build/vm-$arch}
timeout=600
if [ "${1:-}" = "-t" ]; then timeout=$2; shift 2; fi
[ $# -gt 0 ] || { echo "usage: vmtest/guest-run.sh ARCH [-t SECONDS] COMMAND [ARG...]" >&2; exit 2; }

release=$("$repo/vmtest/guest-root.sh" "$arch" "$vm")

# One guest at a time per folder: the disks and the shares are here.
exec 9>"$vm/lock"
flock -n 9 || { echo "vmtest: another guest runs from $vm" >&2; exit 125; }

. "$repo/vmtest/guest.sh"
echo "$transport" > "$vm/transport.list"
GUEST_BUSYBOX=$vm/root/bin/busybox guest_initrd "$vm" "$release" "$repo/vmtest/guest-init" \
  "$vm/transport.list" "$repo/vmtest/guest-modules.list"
kernel=$vm/root/boot/vmlinuz-$release
[ -f "$kernel" ] || kernel=$vm/root/boot/vmlinux-$release

# The repository's disk: the files the command needs, at their paths.
rm -rf "$vm/repo" "$vm/repo.img"
mkdir -p "$vm/repo"
# shellcheck disable=SC2086 # one word per path
(cd "$repo" && cp -a --parents ${GUEST_FILES:-tests examples} "$vm/repo/")
find "$vm/repo" -name __pycache__ -prune -exec rm -rf {} +
# The tests compiled here: the guest's pytest runs with -B.
/usr/bin/python3 -m compileall -q -s "$vm/repo" -p "$repo" "$vm/repo" >/dev/null || true
mke2fs -q -t ext4 -O ^has_journal -L repo -d "$vm/repo" "$vm/repo.img" "$(($(du -sm "$vm/repo" | cut -f1) + 64))M" >/dev/null

out=$vm/out
rm -rf "$out"
mkdir -p "$out"
guest_command "$out" "$repo" "$@"
printf '%s\n' "$repo" > "$out/repo-path"

# Both disks are snapshots: what the guest writes stays in qemu's
# temporary file and is gone with it.
# shellcheck disable=SC2086 # the board's words
nice -n 10 "$qemu" $machine -accel tcg -m "$memory" -smp 1 -nodefaults -no-user-config -display none \
  -serial file:"$vm/console.log" -no-reboot -nic none \
  -kernel "$kernel" -initrd "$vm/initrd.gz" \
  -append "console=$console quiet panic=-1 rdinit=/init" \
  -drive file="$vm/root.img",if=none,id=root,format=raw,snapshot=on -device "$blk,drive=root" \
  -drive file="$vm/repo.img",if=none,id=repo,format=raw,snapshot=on -device "$blk,drive=repo" \
  -fsdev local,id=out,path="$out",security_model=none \
  -device "$ninep,fsdev=out,mount_tag=out" &
qemu_pid=$!
trap 'kill -KILL $qemu_pid 2>/dev/null || true' INT TERM
status=0
guest_finish "$arch guest" "$qemu_pid" "$timeout" "$out" "$vm" || status=$?
exit "$status"
