#!/bin/sh
# `make vmtest ARCH=armhf|mipsel`: the namespace suites that matter most on
# an access point, run in a guest of that architecture against the
# platform cross-built for it (BUILD_DIR, made by the Makefile) under one
# pytest process. The guest's root is made once (guest-root.sh). Root
# only: debootstrap, and the tests make network namespaces.
#
#   vmtest/guest-suite.sh ARCH BUILD_DIR [TEST_FILE...]
set -eu
cd "$(dirname "$0")/.."
arch=$1 build=$2
shift 2
# 802.1X closed on every failure and the authorizer, VLAN filtering and
# the VLANs of the backend and of 802.1X, LLDP, and the store under kills.
[ $# -gt 0 ] || set -- tests/netns/test_dot1x_fail_closed.py tests/netns/test_dot1x_authorizer.py \
  tests/netns/test_vlan_filtering.py tests/netns/test_vlan.py tests/netns/test_dot1x_vlan.py \
  tests/netns/test_lldp.py tests/netns/test_store.py tests/netns/test_killed_apply.py
if [ "$(id -u)" -ne 0 ]; then
  echo "vmtest: skipped: needs root"
  exit 0
fi
. ./vmtest/guest-arch.sh
./scripts/install-deps.sh "$qemu_pkg" debootstrap busybox-static
vm=${VMTEST_DIR:-$PWD/build/vm-$arch}
./vmtest/guest-root.sh "$arch" "$vm"
# First the backend's own suites (store, state directory, process layer,
# values, the library through its C interface), then pytest; the first
# failure ends the run with its status.
ETHCFG=$PWD/$build/bin/ethcfg ETHCFG_EXAMPLES=$PWD/examples \
  exec ./vmtest/guest-run.sh "$arch" -t "${VMTEST_SECONDS:-1080}" /bin/sh -c \
  'for t in "$0"/bin/linux_*_test; do "$t" --gtest_brief=1 || exit $?; done
   exec /usr/bin/python3 -B -m pytest -q -p no:cacheprovider "$@"' "$PWD/$build" "$@"
