"""Port state 0 takes the link down, so the peer sees no carrier; 1 brings
it back. The other port is not touched."""

import pytest

import configs
import readers
from configs import LOCAL
from topology import wait_until


def carriers(ap):
    return tuple(readers.links(peer)["p0"].carrier for peer in ap.peers)


def test_port_state_takes_the_link_down_and_up(access_point):
    ap = access_point(ports=2)
    ap.peers[0].ip("addr", "add", "198.18.1.10/24", "dev", "p0")
    ap.peers[1].ip("addr", "add", "198.18.1.11/24", "dev", "p0")

    # (states of eth0 and eth1, carriers the peers see)
    for states, expected in (((0, 1), (False, True)), ((1, 1), (True, True)), ((1, 0), (True, False))):
        run = ap.apply(ap.config(configs.bridged((LOCAL, LOCAL), states=list(states))))
        assert (run.status, run.changed) == (0, 1), run.describe()
        assert wait_until(lambda: carriers(ap) == expected, 5), (states, carriers(ap))
        seen = readers.links(ap.ns)
        assert tuple(seen[p].admin_up for p in ap.ports) == tuple(bool(s) for s in states)
        assert tuple(run.port(p)["state"] for p in ap.ports) == states
        if all(states):
            assert wait_until(lambda: readers.ping(ap.peers[0], "198.18.1.11"), 10)
        else:
            assert not readers.ping(ap.peers[0], "198.18.1.11", count=2)


GATEWAY_WARNING = "Gateway AP and DWPD mode is AUTO, ignore eth port setting."


@pytest.mark.parametrize("is_gateway_ap,link_goes_down", [(1, False), (0, True)], ids=["gateway", "not-gateway"])
def test_wan_detection_in_auto_mode_keeps_a_gateways_ports(access_point, is_gateway_ap, link_goes_down):
    # The host file says WAN detection is in AUTO mode (1).
    ap = access_point(ports=1, wan_detect_mode=1)
    doc = configs.bridged((LOCAL,), states=[0])
    doc["transaction"] = {"is_gateway_ap": is_gateway_ap}
    run = ap.apply(ap.config(doc))
    assert run.status == 0, run.describe()
    warnings = [line["text"] for line in run.log if GATEWAY_WARNING in line["text"]]
    assert len(warnings) == (0 if link_goes_down else 1), run.log
    state_writes = [c["args"] for c in run.writes() if c["fn"] == "kvd_eth_setPortState"]
    assert state_writes == ([[0, 0]] if link_goes_down else [])
    assert wait_until(lambda: readers.links(ap.peers[0])["p0"].carrier != link_goes_down, 5)
    assert readers.links(ap.ns)["eth0"].admin_up != link_goes_down
