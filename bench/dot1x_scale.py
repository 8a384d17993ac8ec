"""802.1X at switch scale, on a namespace host: every port at role 2 (no
client needed), N = 4, 16, 48. For each N: `ethcfg apply` from scratch,
a change on one port (its NAS identifier), and the proportional memory
(Pss of /proc/PID/smaps_rollup) of every 802.1X process (hostapd,
eth-portauth and its guard). A benchmark, not a test: it prints figures.

Run as root: ETHCFG=build/rel/bin/ethcfg /usr/bin/python3 bench/dot1x_scale.py
Everything lives in namespaces it makes and removes (tests/netns harness)."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "netns"))

from access_point import AccessPoint  # noqa: E402
from radius_fixtures import aaa_profile, authenticator_profile, dot1x_config  # noqa: E402
from topology import Topology  # noqa: E402

SERVER_IP = "198.18.1.2"
SIZES = (4, 16, 48)
ROUNDS = 3


def config(nports, changed_nas_id=None):
    profiles = [authenticator_profile(20)]
    port_profiles = [20] * nports
    if changed_nas_id:
        profiles.append(authenticator_profile(21, nas_id_type=1, user_defined_nas_id=changed_nas_id))
        port_profiles[-1] = 21
    return dot1x_config(port_profiles, profiles,
                        [aaa_profile("lab-auth", (SERVER_IP, 1812, "bench-secret")),
                         aaa_profile("lab-acct", (SERVER_IP, 1813, "bench-secret"))])


def pss_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def timed_apply(ap, doc, name):
    path = ap.config(doc, name)
    start = time.monotonic()
    run = ap.apply(path)
    took = time.monotonic() - start
    if run.status != 0 or run.doc.get("commit_error"):
        raise RuntimeError(run.describe())
    return took


def measure(ethcfg, nports):
    scratch, steady, change, memory = [], [], [], {}
    for _ in range(ROUNDS):
        topo = Topology()
        try:
            ap = AccessPoint(topo, ethcfg, ports=nports)
            scratch.append(timed_apply(ap, config(nports), "scratch.json"))
            # What every apply costs with nothing to change: the one-port
            # change's own share is what it takes beyond this.
            steady.append(timed_apply(ap, config(nports), "steady.json"))
            change.append(timed_apply(ap, config(nports, "moved"), "change.json"))
            daemons = ap.daemons()
            memory = {name: sum(pss_kb(p) for p in daemons.get(name, []))
                      for name in ("hostapd", "eth-portauth", "portauth-guard")}
            memory["processes"] = sum(len(daemons.get(n, [])) for n in ("hostapd", "eth-portauth", "portauth-guard"))
            assert ap.down().returncode == 0
        finally:
            topo.teardown()
    return min(scratch), min(steady), min(change), memory


def main():
    ethcfg = os.environ.get("ETHCFG", "")
    if os.geteuid() != 0 or not os.access(ethcfg, os.X_OK):
        print("dot1x_scale: needs root and ETHCFG naming the built ethcfg; nothing done")
        return 0
    print("ports  scratch_apply_s  steady_apply_s  one_port_change_s  processes  hostapd_kB  eth-portauth_kB  "
          "guard_kB  total_kB")
    for n in SIZES:
        scratch, steady, change, mem = measure(ethcfg, n)
        total = mem["hostapd"] + mem["eth-portauth"] + mem["portauth-guard"]
        print(f"{n:5d}  {scratch:15.3f}  {steady:14.3f}  {change:17.3f}  {mem['processes']:9d}  {mem['hostapd']:10d}  "
              f"{mem['eth-portauth']:15d}  {mem['portauth-guard']:8d}  {total:8d}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
