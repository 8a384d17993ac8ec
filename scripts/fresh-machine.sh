#!/bin/bash
# `make fresh`: the README's two commands on a fresh Debian 12, as a new
# user meets them. A minbase root made with debootstrap (plus git, make and
# ca-certificates), this repository's commit cloned into it with the root's
# own git, the root prepared as the README tells a user (a mount point of its
# own; /proc, /sys, /dev, /dev/pts, a tmpfs on /run; the host's resolv.conf),
# then `make run` and `make test` inside it as root. The finished debootstrap
# is kept as a tarball under build/fresh/ for the next run; the root itself is
# made anew from it every time. Everything mounted is unmounted on the way
# out, also on failure. Root only.
#
# Usage: scripts/fresh-machine.sh [COMMIT]        (default: HEAD)
# FRESH_SECONDS bounds the two commands together (default 5400), FRESH_CACHE
# names the debootstrap's tarball (default build/fresh/bookworm-minbase.tar),
# FRESH_COMMANDS replaces them (e.g. "make run" alone).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
mirror=http://deb.debian.org/debian
suite=bookworm
work=$top/build/fresh
# The finished debootstrap; FRESH_CACHE puts it elsewhere (CI keeps it
# outside its clone, which is new every run).
cache=${FRESH_CACHE:-$work/$suite-minbase.tar}
root=$work/root
src=/root/ethcfg
limit=${FRESH_SECONDS:-5400}

if [ "$(id -u)" -ne 0 ]; then
    echo "fresh: needs root (debootstrap, mounts and chroot)" >&2
    exit 2
fi
commit=$(git rev-parse --verify "${1:-HEAD}^{commit}")

# The seconds since the stage began, for the stage lines.
began=$(date +%s)
took() {
    echo "$(($(date +%s) - began)) s"
}

./scripts/install-deps.sh debootstrap
mkdir -p "$work"
# One run at a time: a second would remove the root the first works in.
exec 9>"$work/lock"
if ! flock -n 9; then
    echo "fresh: another make fresh is running in $work" >&2
    exit 2
fi

# The root's mounts, innermost last; unmounted in reverse, each lazily when
# a plain unmount cannot (a process of this run still holding a file).
mounts=()
unmount_all() {
    local i m
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        m=${mounts[i]}
        umount "$m" 2>/dev/null || umount -l "$m" || echo "fresh: could not unmount $m" >&2
    done
    mounts=()
}
# Stops what this run left in the root (found by its root directory, so
# only processes started in the chroot), by pid, then unmounts.
stop_leftovers() {
    local pid link pids=()
    for link in /proc/[0-9]*/root; do
        pid=${link#/proc/}
        pid=${pid%/root}
        [ "$(readlink "$link" 2>/dev/null)" = "$root" ] && pids+=("$pid")
    done
    [ ${#pids[@]} -eq 0 ] && return 0
    echo "fresh: stopping what the run left in the root: ${pids[*]}" >&2
    kill -TERM "${pids[@]}" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "${pids[@]}" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "${pids[@]}" 2>/dev/null || true
}
cleanup() {
    stop_leftovers
    unmount_all
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mount_in_root() {
    local target=$1
    shift
    mount "$@" "$target"
    mounts+=("$target")
}

# A root from an earlier run that was stopped before its cleanup may still
# carry mounts: none of them may be removed with the files.
while read -r _ target _; do
    case $target in "$root" | "$root"/*) umount -l "$target" ;; esac
done < <(tac /proc/mounts)

began=$(date +%s)
if [ ! -s "$cache" ]; then
    echo "fresh: debootstrap of Debian 12 ($suite, minbase, with git, make, ca-certificates) from $mirror"
    rm -rf "$work/bootstrap"
    if ! timeout 1800 debootstrap --variant=minbase --include=git,make,ca-certificates \
        "$suite" "$work/bootstrap" "$mirror" >"$work/debootstrap.log" 2>&1; then
        echo "fresh: debootstrap failed; its last lines ($work/debootstrap.log):" >&2
        tail -n 25 "$work/debootstrap.log" | sed 's/^/  /' >&2
        exit 1
    fi
    # The downloaded packages are not part of a fresh machine.
    rm -f "$work/bootstrap"/var/cache/apt/archives/*.deb
    mkdir -p "$(dirname "$cache")"
    tar --numeric-owner -C "$work/bootstrap" -cf "$cache.tmp" .
    mv "$cache.tmp" "$cache"
    rm -rf "$work/bootstrap"
    echo "fresh: root made and kept as $cache: $(took)"
fi

began=$(date +%s)
rm -rf "$root"
mkdir -p "$root"
tar --numeric-owner -C "$root" -xf "$cache"
echo "fresh: a new root from $cache: $(took)"

# The commit, cloned by the root's own git from a bundle.
git bundle create -q "$root/tmp/ethcfg.bundle" "$commit" HEAD

# As the README tells a user: the root a mount point of its own (ip netns
# binds its namespaces under /run/netns, which needs one), the kernel's
# file systems, a tmpfs on /run, and the host's name servers.
mount_in_root "$root" --bind "$root"
# Private: what is mounted below stays out of the host's own tree.
mount --make-private "$root"
mount_in_root "$root/proc" -t proc proc
mount_in_root "$root/sys" -t sysfs sysfs
mount_in_root "$root/dev" --bind /dev
mount_in_root "$root/dev/pts" --bind /dev/pts
mount_in_root "$root/run" -t tmpfs tmpfs
cp /etc/resolv.conf "$root/etc/resolv.conf"

in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
in_root git -c advice.detachedHead=false clone -q /tmp/ethcfg.bundle "$src"
in_root git -C "$src" -c advice.detachedHead=false checkout -q --detach "$commit"
echo "fresh: commit $(git rev-parse --short "$commit") cloned into the root at $src"

# Each command in the root as root, timed; the first that fails ends the
# run. timeout signals a command's whole process group when the bound (what
# is left of FRESH_SECONDS) runs out.
deadline=$(($(date +%s) + limit))
in_root_step() {
    local left status=0
    left=$((deadline - $(date +%s)))
    [ "$left" -gt 0 ] || left=1
    echo "fresh: in the root, as root: $1"
    began=$(date +%s)
    # In the background, so that a signal to this script is acted on at
    # once: its trap stops what runs in the root and unmounts.
    in_root timeout --kill-after=30 "$left" /bin/sh -c "cd $src && $1" &
    wait $! || status=$?
    [ "$status" -ne 124 ] || echo "fresh: '$1' did not finish within FRESH_SECONDS ($limit s)" >&2
    echo "fresh: '$1' in the root: $(took), exit $status"
    return "$status"
}
if [ -n "${FRESH_COMMANDS:-}" ]; then
    in_root_step "$FRESH_COMMANDS"
else
    in_root_step "make run"
    in_root_step "make test"
fi
