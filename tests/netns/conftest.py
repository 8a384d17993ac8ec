"""Fixtures of the network-namespace tests: namespaces on demand, veth
links, daemons with recorded pids, a receive-only lldpd behind a port, and
an access point run by ethcfg with the Linux backend.

The tests need root (network namespaces); without it the whole run reports
skipped with exit status 77. ETHCFG names the built tool.
"""

import atexit
import os
import signal

import pytest

from access_point import AccessPoint
from readers import LldpPeer
from topology import Topology, leftover_namespaces, remove_namespace

SKIPPED = 77


def pytest_sessionstart(session):  # pylint: disable=unused-argument
    if os.geteuid() != 0:
        pytest.exit("skipped: network namespace tests need root", returncode=SKIPPED)
    # A CTest timeout ends the run with SIGTERM: turn it into an interrupt
    # so that the fixtures' teardown still runs.
    signal.signal(signal.SIGTERM, signal.default_int_handler)


@atexit.register
def _remove_leftovers():
    # Only reached with namespaces left when a teardown could not run.
    if os.geteuid() == 0:
        for name in leftover_namespaces():
            remove_namespace(name)


@pytest.fixture(name="ethcfg_path")
def fixture_ethcfg_path():
    path = os.environ.get("ETHCFG")
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"ETHCFG must name the built ethcfg (got {path!r})")
    return path


@pytest.fixture(name="topology")
def fixture_topology():
    topo = Topology()
    try:
        yield topo
    finally:
        topo.teardown()


@pytest.fixture(name="namespaces")
def fixture_namespaces(topology):
    """namespaces("ap") is this test's namespace called "ap", made on first use."""
    return topology.namespace


@pytest.fixture(name="links")
def fixture_links(topology):
    """links(ns_a, ns_b, "eth0", "p0"): a veth pair between them, both ends up."""
    return topology.link


@pytest.fixture(name="daemons")
def fixture_daemons(topology):
    """daemons(ns, argv, log_name) starts a foreground program in ns and
    returns its pid; the teardown stops it."""
    return topology.start_daemon


@pytest.fixture(name="lldp_peer")
def fixture_lldp_peer(topology):
    """lldp_peer(ns, port): a receive-only lldpd of the test's own in ns."""
    return lambda ns, port="p0": LldpPeer(topology, ns, port)


@pytest.fixture(name="access_point")
def fixture_access_point(topology, ethcfg_path):
    """access_point(ports=2, **host_keys): the access point namespace with
    ports eth0.., a peer namespace behind each, and its HOST.json."""
    return lambda ports=2, **host_keys: AccessPoint(topology, ethcfg_path, ports, **host_keys)
