"""The DNS cache: a client behind a port with the cache on resolves a name
the cache answers; behind a port with it off, DNS to the access point gets
no answer while the rest of its traffic still passes."""

import configs
import readers
from configs import LOCAL
from topology import wait_until

BRIDGE_ADDRESS = "198.18.1.1"
CLIENTS = ("198.18.1.10/24", "198.18.1.11/24")
NAME, ANSWER = "printer.lan", "198.18.1.20"


def dns_access_point(access_point):
    ap = access_point(ports=2, dns_hosts={NAME: ANSWER})
    # The cache listens on the bridge's address, which the test gives it.
    ap.topology.bridge(ap.ns, "br-lan", f"{BRIDGE_ADDRESS}/24")
    for peer, address in zip(ap.peers, CLIENTS):
        peer.ip("addr", "add", address, "dev", "p0")
    return ap


def resolves(peer):
    answer = readers.dns_query(peer, BRIDGE_ADDRESS, NAME, 1.0)
    return answer is not None and answer["addresses"] == [ANSWER]


def test_clients_resolve_through_the_cache_the_apply_turns_on(access_point):
    ap = dns_access_point(access_point)
    # Before any apply nothing answers.
    assert readers.dns_query(ap.peers[0], BRIDGE_ADDRESS, NAME, 1.0) is None

    run = ap.apply(ap.config(configs.bridged((LOCAL, LOCAL))))
    assert (run.status, run.changed) == (0, 1), run.describe()
    assert [run.port(p)["dnscache"] for p in ap.ports] == [1, 1]
    assert "dnsmasq" in ap.daemons()
    for peer in ap.peers:
        assert wait_until(lambda p=peer: resolves(p), 10), readers.dns_query(peer, BRIDGE_ADDRESS, NAME)


def test_a_port_with_the_cache_off_gets_no_answer(access_point):
    ap = dns_access_point(access_point)
    # The plug-in only ever turns the cache on, so the store the backend
    # keeps starts with it off on eth1, and the ports sit in the bridge
    # already; the configuration applies no port.
    for port in ap.ports:
        ap.ns.ip("link", "set", port, "master", "br-lan")
    ap.seed_store({"ports": [{"name": "eth0", "dnscache": 1}, {"name": "eth1", "dnscache": 0}]})

    run = ap.apply(ap.config(configs.config([], [])))
    assert run.status == 0, run.describe()
    assert [run.port(p)["dnscache"] for p in ap.ports] == [1, 0]

    assert wait_until(lambda: resolves(ap.peers[0]), 10), ap.daemons()
    # eth1's client reaches the access point, but not its cache.
    assert readers.ping(ap.peers[1], BRIDGE_ADDRESS)
    assert readers.dns_query(ap.peers[1], BRIDGE_ADDRESS, NAME, 2.0) is None
    assert resolves(ap.peers[0])


def test_the_cache_answers_on_each_bridge_that_holds_a_port(access_point):
    ap = access_point(ports=2, dns_hosts={NAME: ANSWER})
    # eth0 on br-lan, eth1 on br-guest, each bridge with an address of its own.
    ap.topology.bridge(ap.ns, "br-lan", f"{BRIDGE_ADDRESS}/24")
    ap.topology.bridge(ap.ns, "br-guest", "198.18.2.1/24")
    ap.peers[0].ip("addr", "add", CLIENTS[0], "dev", "p0")
    ap.peers[1].ip("addr", "add", "198.18.2.11/24", "dev", "p0")

    run = ap.apply(ap.config(configs.bridged((LOCAL, configs.SECOND))))
    assert (run.status, run.changed) == (0, 1), run.describe()
    for peer, server in zip(ap.peers, (BRIDGE_ADDRESS, "198.18.2.1")):
        answer = wait_until(lambda p=peer, s=server: readers.dns_query(p, s, NAME, 1.0), 10)
        assert answer == {"rcode": 0, "addresses": [ANSWER]}, (peer, server)
