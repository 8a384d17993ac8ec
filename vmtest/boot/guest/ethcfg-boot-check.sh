#!/bin/sh
# The boot test's checks, run by systemd once ethcfg.service has started:
# one line per check ("ok NAME" or "FAILED NAME: why"), then the summary
# line, into the output share; the status file gets the number of failed
# checks (0: all passed). Every wait is bounded.
out=/mnt/vmtest-out
conf=/etc/ethcfg
passed=0
failed=0
ok() { echo "ok $1"; passed=$((passed + 1)); }
bad() { echo "FAILED $1: $2"; failed=$((failed + 1)); }
check() { name=$1; shift; if "$@"; then ok "$name"; else bad "$name" "$why"; fi; }

# The port's bridge flag "locked", from the kernel.
locked() { ip -d -j link show dev "$1" | grep -q '"locked":true'; }
# Whether a process of these programs runs (by /proc/PID/exe, not by name).
running() {
    for exe in /proc/[0-9]*/exe; do
        target=$(readlink "$exe" 2>/dev/null) || continue
        for prog in "$@"; do
            [ "$target" = "$prog" ] && { echo "$prog (pid $(basename "$(dirname "$exe")"))"; return 0; }
        done
    done
    return 1
}
daemons="/usr/sbin/hostapd /usr/sbin/lldpd /usr/sbin/dnsmasq /usr/sbin/wpa_supplicant /usr/lib/ethcfg/eth-portauth"

{
echo "boot: $(uname -r), PID 1 is $(readlink /proc/1/exe), ethcfg $(dpkg-query -W -f='${Version}' ethcfg)"

why="ethcfg-lock.service is $(systemctl is-active ethcfg-lock.service)"
check lock-unit-active systemctl -q is-active ethcfg-lock.service
why="ethcfg.service is $(systemctl is-active ethcfg.service)"
check service-active systemctl -q is-active ethcfg.service
for port in eth2 eth3; do
    why="$port has no locked flag: $(ip -d link show dev "$port" | tail -n +2 | tr -s ' \n' ' ')"
    check "$port-locked" locked "$port"
done
why="eth1 (no 802.1X) is locked"
check eth1-open eval '! locked eth1'

verify=$(systemd-analyze verify ethcfg.service ethcfg-lock.service 2>&1)
rc=$?
why="systemd-analyze verify exited $rc: $verify"
check units-verify-clean test "$rc" -eq 0 -a -z "$verify"

status_out=$(timeout 60 ethcfg status --host $conf/HOST.json 2>&1)
rc=$?
why="ethcfg status exited $rc: $(echo "$status_out" | tail -n 5)"
check status-exit-0 test "$rc" -eq 0

why="no line of ethcfg in the journal of ethcfg.service"
check journal-has-ethcfg sh -c "journalctl -b -q -t ethcfg -o cat | grep -q 'Applied'"

# An edit of the configuration takes effect at a reload: eth3 leaves 802.1X.
sed -i 's/{"profile_id": 20, "state": 1}$/{"profile_id": 10, "state": 1}/' $conf/config.json
tr -d ' \n' < $conf/config.json | grep -q '{"profile_id":10,"state":1}]' || bad reload-edit "the edit did not apply to config.json"
timeout 120 systemctl reload ethcfg.service
rc=$?
why="systemctl reload exited $rc"
check reload-exit-0 test "$rc" -eq 0
why="eth3 is still locked after the reload"
check reload-eth3-unlocked eval '! locked eth3'
why="eth2 lost its lock at the reload"
check reload-eth2-still-locked locked eth2
why="ethcfg.service is $(systemctl is-active ethcfg.service) after the reload"
check reload-service-active systemctl -q is-active ethcfg.service

before=$(running $daemons)
why="no daemon of ethcfg ran before the stop"
check daemons-ran-before-stop test -n "$before"
timeout 120 systemctl stop ethcfg.service
rc=$?
why="systemctl stop exited $rc"
check stop-exit-0 test "$rc" -eq 0
left=$(running $daemons)
why="still running after the stop: $left"
check stop-no-daemon test -z "$left"
why="ethcfg.service is $(systemctl is-active ethcfg.service) after the stop"
check stop-service-inactive sh -c '! systemctl -q is-active ethcfg.service'

echo "--- systemd-analyze security ethcfg.service"
systemd-analyze security --no-pager ethcfg.service | tail -n 25
echo "--- journal of ethcfg-lock.service"
journalctl -b -q -u ethcfg-lock.service -o short-monotonic --no-pager | tail -n 20
echo "--- journal of ethcfg.service"
journalctl -b -q -u ethcfg.service -o short-monotonic --no-pager | tail -n 60
echo "--- failed units"
systemctl --failed --no-legend --no-pager
echo "boot test: $passed passed, $failed failed"
} > $out/output 2>&1
echo "$failed" > $out/status
sync
