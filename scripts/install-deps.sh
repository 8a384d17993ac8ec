#!/bin/sh
# Installs the Debian packages the build and the tests need, group by group,
# each missing package named once; apt-get update runs only when something
# is missing. Packages named as arguments form a group of their own (a
# target's extra tools). While apt works, each line it prints becomes a dot,
# so the output moves; on failure apt's own last lines are shown.
set -eu

# Each group: a label, then its packages.
groups=$(cat <<'GROUPS'
build tools|cmake g++ make binutils pkg-config libgtest-dev libgmock-dev libbenchmark-dev libprotobuf-dev protobuf-compiler libcli11-dev
Linux backend libraries|libnl-3-dev libnl-route-3-dev liblldpctl-dev libnftables-dev nlohmann-json3-dev libcap-ng-dev zlib1g-dev
daemons the Linux backend drives|lldpd dnsmasq-base nftables iproute2 hostapd wpasupplicant
namespace tests|python3-pytest python3-pyroute2 iputils-ping libcap2-bin openssl
RADIUS: MAC bypass client, local proxy, the tests' server|libradcli-dev libgnutls28-dev nettle-dev radsecproxy freeradius
GROUPS
)
# The Linux backend drives lldpd, dnsmasq (dnsmasq-base: the program without
# a system service of its own), nftables and iproute2, and for 802.1X hostapd
# and wpa_supplicant; the tests observe with ping, and make their RADIUS
# server's certificate with openssl. radcli carries the authorizer's MAC
# bypass requests, radsecproxy is the local RADIUS proxy, and FreeRADIUS is
# the tests' RADIUS server (started only in the tests' namespaces; the
# policy below keeps its system service from starting on install). radcli's
# pkg-config file requires gnutls and nettle, whose -dev packages
# libradcli-dev does not pull in.

# What CMake asks of pkg-config (pkg_check_modules in platform/linux/, daemons/portauth/,
# tests/): checked after the install, so that a missing module is named here
# rather than by CMake.
modules="libnl-3.0 libnl-route-3.0 lldpctl libnftables libcap-ng zlib radcli"
if [ $# -gt 0 ]; then
    groups="$groups
requested tools|$*"
fi

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}

# The plan: "label|missing packages" per group that lacks something.
seen=" "
plan=""
count=0
while IFS='|' read -r label list; do
    missing=""
    for p in $list; do
        case "$seen" in *" $p "*) continue ;; esac
        seen="$seen$p "
        count=$((count + 1))
        installed "$p" || missing="$missing $p"
    done
    if [ -n "$missing" ]; then
        plan="$plan$label|${missing# }
"
    fi
done <<EOF
$groups
EOF

# Names every pkg-config module (with its requirements) that cannot be
# found; fails when one is missing.
check_modules() {
    command -v pkg-config >/dev/null 2>&1 || {
        echo "pkg-config is missing: the build cannot find its libraries" >&2
        return 1
    }
    absent=""
    for m in $modules; do
        pkg-config --exists "$m" 2>/dev/null || absent="$absent $m"
    done
    [ -z "$absent" ] && return 0
    echo "pkg-config modules missing:$absent" >&2
    for m in $absent; do
        pkg-config --print-errors --exists "$m" 2>&1 | sed 's/^/  /' >&2
    done
    return 1
}

if [ -z "$plan" ]; then
    check_modules
    echo "packages: all $count needed are installed"
    exit 0
fi
all=$(printf '%s' "$plan" | cut -d'|' -f2 | tr '\n' ' ')
all=${all% }

if ! command -v apt-get >/dev/null 2>&1; then
    echo "packages missing: $all; this script installs them with apt-get (Debian): install them by hand" >&2
    exit 1
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "packages missing and no sudo: as root run 'apt-get install $all' (or install sudo), then run make again" >&2
        exit 1
    fi
    SUDO="sudo"
    echo "packages missing: $all; sudo installs them"
    sudo -v
fi

log=$(mktemp)
rc=$(mktemp)
cleanup=": "
trap 'rm -f "$log" "$rc"; $cleanup' EXIT
trap 'exit 130' INT TERM

# Runs a command as root, its output one dot per line after the caption;
# ends the line with the seconds it took, or shows apt's last lines and
# stops when it fails.
step() {
    caption=$1
    shift
    printf '%s ' "$caption"
    start=$(date +%s)
    : >"$rc"
    # The exit status lands in a file of the script's own: sudo's pid
    # cannot be watched by a user who is not root.
    (
        set +e
        $SUDO env DEBIAN_FRONTEND=noninteractive "$@" </dev/null >"$log" 2>&1
        echo $? >"$rc"
    ) &
    lines=0
    while [ ! -s "$rc" ]; do
        sleep 1
        now=$(wc -l <"$log")
        while [ "$lines" -lt "$now" ]; do
            printf .
            lines=$((lines + 1))
        done
    done
    wait
    status=$(cat "$rc")
    if [ "$status" -ne 0 ]; then
        echo " failed (exit $status):" >&2
        tail -n 20 "$log" >&2
        exit 1
    fi
    echo " $(($(date +%s) - start)) s"
}

# Daemon packages (lldpd) start their system service on install; the tests
# run them in namespaces of their own, never in the machine's. A policy that
# refuses every start holds while apt runs, unless the machine has one.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    cleanup="$SUDO rm -f $policy"
fi

# Another apt (another make, an unattended upgrade) may hold apt's locks:
# wait for them, within a bound, rather than fail at once.
lock="-o DPkg::Lock::Timeout=600"
# shellcheck disable=SC2086 # the option is one word
step "updating apt's package lists" apt-get $lock update -q
while IFS='|' read -r label missing; do
    [ -n "$label" ] || continue
    # shellcheck disable=SC2086 # one word per package
    step "installing $label: $missing" apt-get $lock install -y -q $missing
done <<EOF
$plan
EOF
check_modules
