"""A second apply changes nothing and restarts nothing; plan reads only;
down stops what the backend started and leaves the rest."""

import os

import pytest

import configs
import readers
from access_point import is_lldp_turn_off
from configs import LOCAL, SECOND
from topology import wait_until

FULL_LLDP = {"enable": True, "interval": 1, "holdtime": 3, "mgmt": True}

# The LLDP part of the configuration, and the writes a steady second apply
# still makes: the plug-in's unconditional turn-offs, nothing else.
STEADY = [
    pytest.param(FULL_LLDP, [], id="lldp-complete"),
    pytest.param({"enable": True, "interval": 1, "holdtime": 3}, [("kvd_lldpd_setMgmt", [0])], id="no-mgmt-key"),
    pytest.param(None, [("kvd_lldpd_setEnable", [0])], id="no-lldp-key"),
]


def store_stamp(ap):
    st = os.stat(os.path.join(ap.state_dir, "platform.json"))
    with open(os.path.join(ap.state_dir, "platform.json"), "rb") as f:
        return st.st_ino, st.st_mtime_ns, f.read()


@pytest.mark.parametrize("lldp,turn_offs", STEADY)
def test_second_apply_changes_nothing_and_keeps_every_daemon(access_point, lldp, turn_offs):
    ap = access_point(ports=3, dns_hosts={"printer.lan": "198.18.1.20"})
    ap.topology.bridge(ap.ns, "br-lan", "198.18.1.1/24")
    config = ap.config(configs.bridged((LOCAL, SECOND, LOCAL), states=[1, 1, 0], lldp=lldp))
    first = ap.apply(config)
    assert (first.status, first.changed) == (0, 1), first.describe()
    daemons = ap.daemons()
    assert "dnsmasq" in daemons and ("lldpd" in daemons) == (lldp is not None)
    links = readers.link_settings(ap.ns)
    stamp = store_stamp(ap)

    second = ap.apply(config)
    assert (second.status, second.changed) == (0, 0), second.describe()
    assert [(c["fn"], c["args"]) for c in second.writes()] == turn_offs
    assert all(is_lldp_turn_off(c) for c in second.writes())
    assert ap.daemons() == daemons
    assert readers.link_settings(ap.ns) == links
    # A turn-off of what is off already leaves the store as it is.
    assert store_stamp(ap) == stamp
    assert without_port_lldp(second.platform) == without_port_lldp(first.platform)


def without_port_lldp(platform):
    """The platform read back, less the per-port LLDP switch, which
    ethcfg --host cannot read (see the test below)."""
    ports = [{k: v for k, v in port.items() if k != "lldp"} for port in platform["ports"]]
    return {**platform, "ports": ports}


def test_the_per_port_lldp_switch_reads_the_same_on_a_steady_apply(access_point):
    ap = access_point(ports=2)
    config = ap.config(configs.bridged((LOCAL, None), lldp=FULL_LLDP))
    first = ap.apply(config)
    assert [first.port(p)["lldp"] for p in ap.ports] == [1, 0]
    assert [p["lldp"] for p in ap.store()["ports"]] == [1, 0]
    second = ap.apply(config)
    assert second.changed == 0
    assert [second.port(p)["lldp"] for p in ap.ports] == [1, 0]


def test_plan_writes_nothing(access_point):
    ap = access_point(ports=2)
    config = ap.config(configs.bridged((LOCAL, SECOND), lldp=FULL_LLDP))
    before = readers.link_settings(ap.ns)

    # On a host never applied: no bridge, no daemon, no store.
    plan = ap.plan(config)
    assert plan.returncode == 0, plan.describe()
    assert readers.link_settings(ap.ns) == before
    assert ap.daemons() == {}
    assert not os.path.exists(os.path.join(ap.state_dir, "platform.json"))

    applied = ap.apply(config)
    assert applied.changed == 1, applied.describe()
    daemons, links, stamp = ap.daemons(), readers.link_settings(ap.ns), store_stamp(ap)
    rules = ap.ns.run(["nft", "list", "ruleset"], check=True).stdout

    # A change planned on an installed host is shown, not made.
    changed = ap.config(configs.bridged((SECOND, SECOND), states=[0, 1], lldp={"enable": False}), "changed.json")
    plan = ap.plan(changed)
    assert plan.returncode == 0, plan.describe()
    assert "eth0" in plan.stdout, plan.stdout
    assert (ap.daemons(), readers.link_settings(ap.ns), store_stamp(ap)) == (daemons, links, stamp)
    assert ap.ns.run(["nft", "list", "ruleset"], check=True).stdout == rules
    assert ap.apply(config).changed == 0


def test_down_stops_the_daemons_and_rules_and_leaves_links_and_store(access_point, lldp_peer):
    ap = access_point(ports=2, dns_hosts={"printer.lan": "198.18.1.20"})
    ap.topology.bridge(ap.ns, "br-lan", "198.18.1.1/24")
    for port in ap.ports:
        ap.ns.ip("link", "set", port, "master", "br-lan")
    # Installed earlier: LLDP and the DNS cache on eth0, both off on eth1,
    # which takes a firewall rule. The configuration applies no port.
    ap.seed_store({"ports": [{"name": "eth0", "dnscache": 1, "lldp": 1}, {"name": "eth1", "dnscache": 0}]})
    watcher = lldp_peer(ap.peers[0])
    config = ap.config(configs.config([], [], lldp=FULL_LLDP))
    assert ap.apply(config).changed == 1
    assert {"lldpd", "dnsmasq"} <= set(ap.daemons())
    assert wait_until(watcher.neighbors, 10), watcher.log()
    assert "eth1" in ap.ns.run(["nft", "list", "ruleset"], check=True).stdout
    links, stamp = readers.link_settings(ap.ns), store_stamp(ap)

    down = ap.down()
    assert down.returncode == 0, down.describe()
    assert wait_until(lambda: ap.daemons() == {}, 5), ap.daemons()
    assert readers.lldp_frames(ap.peers[0], "p0", 2.5) == []
    assert readers.link_settings(ap.ns) == links
    assert store_stamp(ap) == stamp
    ruleset = ap.ns.run(["nft", "list", "ruleset"], check=True).stdout
    assert ruleset.strip() == "", ruleset
    # A second down has nothing left to stop and is no error.
    assert ap.down().returncode == 0

    # The next apply finds the daemons missing and starts them again.
    again = ap.apply(config)
    assert again.status == 0, again.describe()
    assert wait_until(lambda: {"lldpd", "dnsmasq"} <= set(ap.daemons()), 5)
    assert "eth1" in ap.ns.run(["nft", "list", "ruleset"], check=True).stdout
