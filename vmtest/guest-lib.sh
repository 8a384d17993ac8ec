# Sourced by run.sh and guest-run.sh: what every guest does alike.

# write_command OUT FOLDER COMMAND [ARG...]: OUT/command.sh, which the
# guest runs: PATH, the variables the tests read, cd FOLDER, the command.
write_command() {
  command_file=$1/command.sh folder=$2
  shift 2
  {
    echo "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8"
    for var in ETHCFG ETHCFG_EXAMPLES VMTEST_PYTEST_ARGS; do
      eval "val=\${$var:-}"
      [ -n "$val" ] && printf 'export %s=%s\n' "$var" "$(printf '%s' "$val" | sed "s/'/'\\\\''/g; s/^/'/; s/\$/'/")"
    done
    printf 'cd %s\n' "$folder"
    printf 'exec'
    for arg in "$@"; do printf " '%s'" "$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")"; done
    echo
  } > "$command_file"
}

# wait_guest PID SECONDS OUT CONSOLE NAME: waits for the guest at most
# SECONDS (then kills it by its pid: 124), prints the command's output and
# exits with its status, or 125 when the guest ran no command.
wait_guest() {
  guest=$1 limit=$2 out=$3 console=$4 name=$5
  trap 'kill -KILL $guest 2>/dev/null || true' INT TERM
  start=$(date +%s)
  while kill -0 "$guest" 2>/dev/null; do
    if [ $(($(date +%s) - start)) -ge "$limit" ]; then
      kill -KILL "$guest" 2>/dev/null || true
      wait "$guest" 2>/dev/null || true
      cat "$out/output" 2>/dev/null || true
      echo "vmtest: the $name overran ${limit} s and was stopped (console: $console)" >&2
      exit 124
    fi
    sleep 1
  done
  wait "$guest" || true
  cat "$out/output" 2>/dev/null || true
  if [ ! -s "$out/status" ]; then
    echo "vmtest: the $name ran no command: $(cat "$out/init-error" 2>/dev/null || echo "see $console")" >&2
    tail -n 20 "$console" >&2 || true
    exit 125
  fi
  echo "vmtest: done in $(($(date +%s) - start)) s" >&2
  exit "$(cat "$out/status")"
}

# make_initrd VM_DIR BUSYBOX INIT MODULES_DIR MODULE...: VM_DIR/initrd.gz
# with busybox, INIT as /init and the modules named (with theirs, in load
# order, modules.py) for /init to insmod.
make_initrd() {
  vm_dir=$1 busybox=$2 init=$3 modroot=$4
  shift 4
  initrd=$vm_dir/initramfs
  rm -rf "$initrd" "$vm_dir/initrd.gz"
  mkdir -p "$initrd/bin" "$initrd/modules"
  cp "$busybox" "$initrd/bin/busybox"
  cp "$init" "$initrd/init"
  "$(dirname "$init")/modules.py" "$modroot" "$@" > "$vm_dir/modules.order"
  : > "$initrd/modules/order"
  while read -r path; do
    name=$(basename "$path")
    cp "$modroot/$path" "$initrd/modules/$name"
    echo "$name" >> "$initrd/modules/order"
  done < "$vm_dir/modules.order"
  (cd "$initrd" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 > "$vm_dir/initrd.gz"
}
