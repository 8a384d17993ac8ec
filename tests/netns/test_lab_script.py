"""scripts/netns-lab.sh, the README's lab: `up` makes an access point
namespace with ports eth0..eth3 and a peer behind each, where ethcfg can
configure a host; `down` removes it all. The machine's own namespace sees
no change at any point."""

import json
import os
import subprocess
import tempfile

from topology import Namespace, run_id, wait_until

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "netns-lab.sh")


def lab(action, name):
    return subprocess.run([SCRIPT, action, name], capture_output=True, text=True, timeout=60, check=False)


def own_links():
    """The interface names of the machine's own namespace."""
    out = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, timeout=10,
                         check=True).stdout
    return {line.split(":")[1].strip().split("@")[0] for line in out.splitlines()}


def namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=10, check=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def test_lab_up_gives_four_ports_with_peers_ethcfg_configures_and_down_removes_it(ethcfg_path):
    name = run_id()
    mine = {name, f"{name}-ctl"} | {f"{name}-c{i}" for i in range(4)}
    before = own_links()
    try:
        up = lab("up", name)
        assert up.returncode == 0, up.stderr
        assert mine <= namespaces()
        ap = Namespace(name)
        assert {"eth0", "eth1", "eth2", "eth3"} <= {w.split("@")[0] for w in ap.ip("-br", "link").split()}
        # A second up refuses instead of touching what is there.
        assert lab("up", name).returncode == 1

        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(ROOT, "examples", "host-lab.json"), encoding="utf-8") as f:
                host = json.load(f)
            host["state_dir"] = os.path.join(work, "state")
            host_file = os.path.join(work, "host.json")
            with open(host_file, "w", encoding="utf-8") as f:
                json.dump(host, f)
            config = {"eth_ports": [{"profile_id": 1, "state": 1}] * 4,
                      "eth_profiles": [{"id": 1, "type": 0, "untag_id": 1, "vlan_members": "1",
                                        "access_network_type": 0}]}
            config_file = os.path.join(work, "config.json")
            with open(config_file, "w", encoding="utf-8") as f:
                json.dump(config, f)
            run = ap.run([ethcfg_path, "apply", config_file, "--host", host_file], timeout=60)
            assert run.returncode == 0, run.stdout + run.stderr
            # Peers on br-lan reach each other through the lab's ports.
            c0 = Namespace(f"{name}-c0")
            assert wait_until(lambda: c0.run(["ping", "-c1", "-W1", "198.18.1.13"]).returncode == 0, 10)
            down = ap.run([ethcfg_path, "down", "--host", host_file], timeout=60)
            assert down.returncode == 0, down.stdout + down.stderr
        assert own_links() == before
    finally:
        assert lab("down", name).returncode == 0
    assert not mine & namespaces()
    assert own_links() == before
