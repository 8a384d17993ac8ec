#!/usr/bin/python3
"""The 802.1X processes' memory on a guest, as `make bench` measures it on
this machine: every port of an access point of the namespace tests an
authenticator (role 2, no client needed), so one hostapd and one
eth-portauth with its guard serve them all; after a second, steady apply
it prints the proportional set size of each (Pss of /proc/PID/smaps_rollup)
and every resident page of the three counted once ("alone": their PSS if
nothing else on the machine mapped the same libraries).

    ETHCFG=.../ethcfg vmtest/dot1x-memory.py [PORTS...]   (as root; default 16)

In the ARM guest, against the cross build (make cross ARCH=armhf):

    GUEST_FILES="tests examples vmtest build/cross-armhf/bin" \
    ETHCFG=$PWD/build/cross-armhf/bin/ethcfg \
      vmtest/guest-run.sh armhf -t 600 /usr/bin/python3 -B vmtest/dot1x-memory.py 16
"""

import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "netns"))

# pylint: disable=wrong-import-position
from access_point import AccessPoint
from radius_fixtures import authenticator_profile, dot1x_config, lab_servers
from topology import Topology, wait_until

PROCESSES = ("hostapd", "eth-portauth", "portauth-guard")
PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT, FRAME = 1 << 63, (1 << 55) - 1


def pss_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def frames(pid):
    """The physical frames of the process's resident pages."""
    found = set()
    with open(f"/proc/{pid}/maps", encoding="ascii") as maps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for line in maps:
            start, end = (int(x, 16) for x in line.split()[0].split("-"))
            pagemap.seek(start // PAGE * 8)
            data = pagemap.read((end - start) // PAGE * 8)
            for (entry,) in struct.iter_unpack("=Q", data[:len(data) // 8 * 8]):
                if entry & PRESENT and entry & FRAME:
                    found.add(entry & FRAME)
    return found


def measure(ethcfg, ports):
    topology = Topology()
    try:
        ap = AccessPoint(topology, ethcfg, ports)
        profile = authenticator_profile(20)
        config = ap.config(dot1x_config([20] * ports, [profile], lab_servers("198.18.1.2")))
        for _ in range(2):  # from scratch, then steady
            run = ap.apply(config)
            assert run.status == 0, run.describe()
        running = wait_until(lambda: all(name in ap.daemons() for name in PROCESSES), 30)
        assert running, f"802.1X processes: {ap.daemons()}"
        time.sleep(2)
        daemons = ap.daemons()
        pss = {name: sum(pss_kb(pid) for pid in daemons[name]) for name in PROCESSES}
        alone = set()
        for name in PROCESSES:
            for pid in daemons[name]:
                alone |= frames(pid)
        return pss, len(alone) * PAGE // 1024
    finally:
        topology.teardown()


def main():
    ethcfg = os.environ["ETHCFG"]
    print(f"| machine | ports | hostapd PSS kB | eth-portauth + guard PSS kB | all PSS kB | all alone kB |")
    for ports in [int(a) for a in sys.argv[1:]] or [16]:
        pss, alone = measure(ethcfg, ports)
        print(f"| {os.uname().machine} | {ports} | {pss['hostapd']} | {pss['eth-portauth'] + pss['portauth-guard']} "
              f"| {sum(pss.values())} | {alone} |", flush=True)


if __name__ == "__main__":
    main()
