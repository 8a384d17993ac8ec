#!/bin/sh
# `make vmtest`: builds ethcfg and the Linux backend (AddressSanitizer build,
# as `make test`) and runs the VLAN-filtering tests in one guest, under one
# pytest process. Root only: the guest reads the host's root over 9p with
# the host user's rights, and the tests make network namespaces.
#
#   vmtest/suite.sh BUILD_DIR JOBS [TEST_FILE...]
set -eu
cd "$(dirname "$0")/.."
build=$1 jobs=$2
shift 2
# The GRETAP tunnels too: these machines' kernels have no GRETAP.
tunnels=tests/netns/test_tunnels.py
[ $# -gt 0 ] || set -- tests/netns/test_vlan_filtering.py tests/netns/test_vlan.py tests/netns/test_dot1x_vlan.py \
  "$tunnels::test_a_tunnelled_client_reaches_the_controllers_bridge[gretap-full-frames]" \
  "$tunnels::test_a_tunnelled_client_reaches_the_controllers_bridge[gretap-narrow-underlay]" \
  "$tunnels::test_moving_the_tunnel_id_to_another_slot_moves_the_traffic[vxlan-to-gretap]"
if [ "$(id -u)" -ne 0 ]; then
  echo "vmtest: skipped: needs root"
  exit 0
fi
./scripts/install-deps.sh qemu-system-x86 busybox-static
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DETH_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs" --target ethcfg kvd_linux eth-portauth
ETHCFG=$PWD/$build/bin/ethcfg ETHCFG_EXAMPLES=$PWD/examples \
  exec ./vmtest/run.sh -t "${VMTEST_SECONDS:-540}" /usr/bin/python3 -B -m pytest -q -p no:cacheprovider "$@"
