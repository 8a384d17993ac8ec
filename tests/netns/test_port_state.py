"""Port state 0 takes the link down, so the peer sees no carrier; 1 brings
it back. The other port is not touched."""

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
