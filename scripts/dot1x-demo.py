#!/usr/bin/python3
"""802.1X on a Linux access point, in network namespaces: a RADIUS server
(hostapd's integrated one) behind the uplink eth0, a client behind each
802.1X port eth1 and eth2, and ethcfg applying examples/lab-dot1x.json
through the Linux backend. The client behind eth1 knows its password, the
one behind eth2 does not; `ethcfg status` and a ping show the difference.
Everything is removed on exit.

Usage (as root): scripts/dot1x-demo.py [BIN_DIR]
  BIN_DIR holds ethcfg, eth-portauth, the plug-in and linux/libkvd.so
  (default build/release/bin, which `make release` builds).
Addresses come from 198.18.0.0/15; nothing is created outside the demo's
own namespaces but a temporary folder."""

import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "netns"))

# pylint: disable=wrong-import-position
import readers  # noqa: E402
from radius_fixtures import RadiusServer, WiredClient  # noqa: E402
from topology import Topology, wait_until  # noqa: E402

CONFIG = os.path.join(ROOT, "examples", "lab-dot1x.json")
SECRET = "Lab-Radius-5e1b"  # the example's shared secret
USERS = {"alice": "wonderland", "bob": "builder"}


def banner(text):
    print(f"\n\033[1m$ {text}\033[0m\n" if sys.stdout.isatty() else f"\n$ {text}\n", flush=True)


def main():
    if os.geteuid() != 0:
        sys.exit("dot1x-demo.py: network namespaces need root")
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/bin"))
    ethcfg = os.path.join(bin_dir, "ethcfg")
    for path in (ethcfg, os.path.join(bin_dir, "eth-portauth"), os.path.join(bin_dir, "linux", "libkvd.so")):
        if not os.path.exists(path):
            sys.exit(f"dot1x-demo.py: {path} is missing (make release)")

    topo = Topology()
    try:
        ap = topo.namespace("ap")
        peers = [topo.namespace(f"c{i}") for i in range(3)]
        for i, peer in enumerate(peers):
            topo.link(ap, peer, f"eth{i}", "p0")
            topo.address(peer, "p0", f"198.18.1.{2 if i == 0 else 10 + i}/24")
        topo.bridge(ap, "br-lan", "198.18.1.1/24")
        host = topo.path("host.json")
        with open(host, "w", encoding="utf-8") as f:
            json.dump({"state_dir": topo.path("state"), "ports": ["eth0", "eth1", "eth2"],
                       "bridges": {"0": "br-lan"}, "base_mac": "02:00:5e:00:00:01", "nas_ip": "198.18.1.1"}, f)
        # The example's RADIUS server, with the example's secret.
        RadiusServer(topo, peers[0], USERS, "198.18.1.0/24", acct_port=0, secret=SECRET)
        print("Access point: eth0 uplink (RADIUS server 198.18.1.2 behind it), eth1 and eth2 802.1X ports")

        def run(*args):
            banner("ethcfg " + " ".join(args))
            done = ap.run([ethcfg, *args], timeout=120)
            print(done.stdout + done.stderr, end="", flush=True)

        def ping(peer, label):
            ok = readers.ping(peer, "198.18.1.2", count=1, wait=1)
            print(f"ping 198.18.1.2 from behind {label}: {'answered' if ok else 'no answer'}")

        run("apply", CONFIG, "--host", host)
        run("status", "--host", host)
        banner("ping from behind the locked ports, nobody authenticated")
        ping(peers[1], "eth1")
        ping(peers[2], "eth2")

        banner("wpa_supplicant behind eth1 (alice, right password) and eth2 (bob, wrong password)")
        alice = WiredClient(topo, peers[1], "p0", "alice", USERS["alice"])
        bob = WiredClient(topo, peers[2], "p0", "bob", "not-his-password")
        print("alice:", "authorized" if wait_until(alice.authorized, 30) else "not authorized")
        wait_until(lambda: bob.status().get("EAP state") == "FAILURE", 30)
        print("bob:", bob.status().get("suppPortStatus"), "EAP", bob.status().get("EAP state"))
        wait_until(lambda: readers.ping(peers[1], "198.18.1.2"), 10)
        ping(peers[1], "eth1")
        ping(peers[2], "eth2")
        run("status", "--host", host)

        banner("alice logs off")
        alice.command("LOGOFF")
        wait_until(lambda: not readers.ping(peers[1], "198.18.1.2"), 10)
        ping(peers[1], "eth1")
        run("down", "--host", host)
    finally:
        print("\nRemoving the demo's namespaces.")
        topo.teardown()


if __name__ == "__main__":
    main()
