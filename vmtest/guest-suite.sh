#!/bin/sh
# `make vmtest ARCH=armhf|mipsel`: the namespace suites that matter most on
# an access point, in a guest of that architecture (guest-run.sh), against
# the Linux platform cross-built for it (BUILD_DIR, release build, made by
# the Makefile), under one pytest process. Root only: the tests make
# network namespaces, and apt and mke2fs make the guest's root files
# owned by root.
#
#   vmtest/guest-suite.sh ARCH BUILD_DIR [TEST...]
set -eu
cd "$(dirname "$0")/.."
arch=$1 build=$2
shift 2
# 802.1X closed on every failure and before anything else changes, VLAN
# filtering and the VLANs of the backend and of 802.1X, LLDP, and the
# store under kills.
[ $# -gt 0 ] || set -- tests/netns/test_dot1x_fail_closed.py tests/netns/test_dot1x_closed_first.py \
  tests/netns/test_vlan_filtering.py tests/netns/test_vlan.py tests/netns/test_dot1x_vlan.py \
  tests/netns/test_lldp.py tests/netns/test_killed_apply.py
if [ "$(id -u)" -ne 0 ]; then
  echo "vmtest: skipped: needs root"
  exit 0
fi
. ./vmtest/guest-arch.sh
# The initramfs is packed by this machine's busybox; depmod and mke2fs
# make the root.
./scripts/install-deps.sh "$qemu_pkg" busybox-static kmod e2fsprogs
GUEST_FILES="tests examples $build/bin" NETNS_KEEP_FAILED=/mnt/vmtest-out/failed ETHCFG=$PWD/$build/bin/ethcfg ETHCFG_EXAMPLES=$PWD/examples \
  exec ./vmtest/guest-run.sh "$arch" -t "${VMTEST_SECONDS:-1080}" \
  /usr/bin/python3 -B -m pytest -v --durations=0 -p no:cacheprovider "$@"
