# Sourced by the scripts that boot a guest (run.sh, boot/boot.sh): the
# kernel to boot, the initramfs, and the bounded wait for qemu.

# The kernel to boot for RELEASE (kernel.sh unpacked it under VM/root): the
# ELF inside the image, booted through its PVH note, saves the image's
# self-decompression under emulation (about half the boot); the image
# itself when no such ELF is found.
guest_kernel() { # VM RELEASE
  _image=$1/root/boot/vmlinuz-$2
  if [ ! -s "$1/vmlinux-$2" ]; then
    "$repo/vmtest/extract-vmlinux.py" "$_image" "$1/vmlinux-$2.tmp" &&
      mv "$1/vmlinux-$2.tmp" "$1/vmlinux-$2" || rm -f "$1/vmlinux-$2.tmp"
  fi
  if [ -s "$1/vmlinux-$2" ]; then echo "$1/vmlinux-$2"; else echo "$_image"; fi
}

# VM/initrd.gz: busybox (this machine's, or GUEST_BUSYBOX for another
# architecture), INIT as /init, and the modules of the lists with their
# dependencies, in load order.
guest_initrd() { # VM RELEASE INIT MODULE_LIST...
  _vm=$1 _modroot=$1/root/lib/modules/$2 _init=$3
  shift 3
  rm -rf "$_vm/initramfs" "$_vm/initrd.gz"
  mkdir -p "$_vm/initramfs/bin" "$_vm/initramfs/modules"
  cp "${GUEST_BUSYBOX:-/bin/busybox}" "$_vm/initramfs/bin/busybox"
  cp "$_init" "$_vm/initramfs/init"
  grep -hv '^#' "$@" | xargs "$repo/vmtest/modules.py" "$_modroot" > "$_vm/modules.order"
  : > "$_vm/initramfs/modules/order"
  while read -r _path; do
    _name=$(basename "$_path")
    cp "$_modroot/$_path" "$_vm/initramfs/modules/$_name"
    echo "$_name" >> "$_vm/initramfs/modules/order"
  done < "$_vm/modules.order"
  (cd "$_vm/initramfs" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 > "$_vm/initrd.gz"
}

# OUT/command.sh, which the guest's init runs: PATH, the variables of the
# test runs that are set here (quoted), the folder, then the command.
guest_command() { # OUT FOLDER COMMAND [ARG...]
  _out=$1 _folder=$2
  shift 2
  {
    echo "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8"
    for _var in ETHCFG ETHCFG_EXAMPLES VMTEST_PYTEST_ARGS NETNS_KEEP_FAILED; do
      eval "_val=\${$_var:-}"
      [ -n "$_val" ] && printf 'export %s=%s\n' "$_var" "$(printf '%s' "$_val" | sed "s/'/'\\\\''/g; s/^/'/; s/\$/'/")"
    done
    printf 'cd %s\n' "$_folder"
    printf 'exec'
    for _arg in "$@"; do printf " '%s'" "$(printf '%s' "$_arg" | sed "s/'/'\\\\''/g")"; done
    echo
  } > "$_out/command.sh"
}

# Waits for qemu (PID) at most SECONDS; one that overruns is killed by its
# pid, and the wait returns 124.
guest_wait() { # PID SECONDS
  _start=$(date +%s)
  while kill -0 "$1" 2>/dev/null; do
    if [ $(($(date +%s) - _start)) -ge "$2" ]; then
      kill -KILL "$1" 2>/dev/null || true
      wait "$1" 2>/dev/null || true
      return 124
    fi
    sleep 1
  done
  wait "$1" || true
  return 0
}

# After the guest: its output, then 0 when it wrote a status, 125 (with
# the end of its console) when it ran nothing.
guest_report() { # LABEL OUT VM START
  cat "$2/output" 2>/dev/null || true
  if [ ! -s "$2/status" ]; then
    echo "$1: the guest ran nothing: $(cat "$2/init-error" 2>/dev/null || echo "see $3/console.log")" >&2
    tail -n 30 "$3/console.log" >&2 || true
    return 125
  fi
  echo "$1: done in $(($(date +%s) - $4)) s" >&2
  [ ! -s "$2/dmesg-tail" ] || echo "$1: the guest's kernel log (its end): $2/dmesg-tail" >&2
  [ ! -d "$2/failed" ] || echo "$1: the failed tests' files: $2/failed" >&2
}

# Waits for the guest's qemu (PID) at most SECONDS and prints its output;
# returns the command's exit status, 124 when the guest overran (it is
# killed by its pid), 125 when it ran nothing.
guest_finish() { # LABEL PID SECONDS OUT VM
  _start=$(date +%s)
  if ! guest_wait "$2" "$3"; then
    cat "$4/output" 2>/dev/null || true
    echo "$1: the guest overran $3 s and was stopped (console: $5/console.log)" >&2
    return 124
  fi
  guest_report "$1" "$4" "$5" "$_start" || return 125
  return "$(cat "$4/status")"
}
