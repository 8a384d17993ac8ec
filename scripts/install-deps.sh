#!/bin/sh
# Installs the Debian packages the build needs; apt-get update runs only
# when something is missing.
set -eu
# The Linux backend (linuxkvd/): libnl, liblldpctl, libnftables, nlohmann-json,
# libcap-ng (its preflight), zlib (the kernel's configuration, for a plan),
# and the daemons and tools it drives.
linux="pkg-config libnl-3-dev libnl-route-3-dev liblldpctl-dev libnftables-dev nlohmann-json3-dev libcap-ng-dev zlib1g-dev lldpd dnsmasq-base nftables iproute2"
pkgs="cmake g++ make binutils libgtest-dev libgmock-dev libbenchmark-dev libprotobuf-dev protobuf-compiler libcli11-dev $linux $*"
# The network-namespace tests: their harness, the daemons the Linux backend
# drives (dnsmasq-base: the program without a system service of its own)
# and the tools the tests observe with.
pkgs="$pkgs python3-pytest python3-pyroute2 lldpd dnsmasq-base nftables iproute2 iputils-ping libcap2-bin"
# 802.1X on Linux: the authenticator and supplicant daemons, the libraries
# of the port-authorization helper, and openssl for the tests' RADIUS
# server certificate.
pkgs="$pkgs hostapd wpasupplicant libnl-route-3-dev libcap-ng-dev openssl"
# RADIUS as operators run it: radcli for the helper's MAC-bypass requests,
# radsecproxy as the local RADIUS proxy, and FreeRADIUS as the tests' RADIUS
# server (started only in the tests' namespaces; the policy below keeps its
# system service from starting on install).
pkgs="$pkgs libradcli-dev radsecproxy freeradius"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
# Daemon packages (lldpd) start their system service on install; the tests
# run them in namespaces of their own, never in the machine's. A policy that
# refuses every start holds while apt runs, unless the machine has one.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing >/dev/null
