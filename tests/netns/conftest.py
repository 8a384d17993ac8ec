"""Fixtures of the network-namespace tests: namespaces on demand, veth
links, daemons with recorded pids, a receive-only lldpd behind a port, and
an access point run by ethcfg with the Linux backend.

The tests need root (network namespaces), iproute2 and "/" a mount point;
without them the whole run reports skipped with exit status 77. Each test
also checks what it needs from the machine before it runs (the backend's
daemons, the programs the test runs) and is skipped with one line saying
which piece is missing, rather than failing later with a symptom. Only
what is really absent counts: as root, with the packages of
scripts/install-deps.sh, nothing skips. A run where every test skipped exits 77 too. ETHCFG
names the built tool.
"""

import atexit
import functools
import os
import shutil
import signal

import pytest

from access_point import AccessPoint
from readers import LldpPeer
from topology import Topology, leftover_namespaces, remove_namespace

SKIPPED = 77

# Where the Linux backend looks for the daemons it starts: it refuses any
# host apply (its preflight) when one of them is missing.
BACKEND_DAEMONS = {
    "hostapd": ["/usr/sbin/hostapd"],
    "wpa_supplicant": ["/usr/sbin/wpa_supplicant", "/sbin/wpa_supplicant"],
    "lldpd": [f"{d}/lldpd" for d in ("/usr/sbin", "/sbin", "/usr/bin", "/bin")],
    "dnsmasq": [f"{d}/dnsmasq" for d in ("/usr/sbin", "/sbin", "/usr/bin", "/bin")],
}

# The Debian package of each program the tests run, for the skip line.
PACKAGES = {
    "ip": "iproute2",
    "lldpd": "lldpd",
    "lldpcli": "lldpd",
    "dnsmasq": "dnsmasq-base",
    "hostapd": "hostapd",
    "wpa_supplicant": "wpasupplicant",
    "openssl": "openssl",
}


def _missing_line(program):
    package = PACKAGES.get(program)
    return f"{program} is not installed" + (f" (Debian package {package})" if package else "")


def _missing_program(names):
    """One line for the first of names not found on PATH, or None."""
    for name in names:
        if shutil.which(name) is None:
            return _missing_line(name)
    return None


@functools.cache
def _missing_backend_daemon():
    """One line for the first daemon the backend would not find, or None."""
    for name, paths in BACKEND_DAEMONS.items():
        if not any(os.access(p, os.X_OK) and os.path.isfile(p) for p in paths):
            return _missing_line(name) + " where the Linux backend looks: " + ", ".join(paths)
    return None


def _unescape(field):
    # mountinfo writes space, tab, newline and backslash as \ooo.
    out, i = [], 0
    while i < len(field):
        if field[i] == "\\" and len(field) >= i + 4 and field[i + 1:i + 4].isdigit():
            out.append(chr(int(field[i + 1:i + 4], 8)))
            i += 4
        else:
            out.append(field[i])
            i += 1
    return "".join(out)


def _slash_is_mount_point(mountinfo_text):
    """True when some mount's mount point is this process's "/" (the fifth
    field of /proc/self/mountinfo), false in a chroot into a plain
    directory."""
    for line in mountinfo_text.splitlines():
        fields = line.split(" ")
        if len(fields) > 4 and _unescape(fields[4]) == "/":
            return True
    return False


def _slash_not_mount_point():
    """One line when "/" is not a mount point, or None: `ip netns exec`
    and `ip -n` then fail (they remount "/" as a slave)."""
    try:
        with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as err:
        return f"/proc/self/mountinfo is unreadable ({err.strerror}): is /proc mounted?"
    if _slash_is_mount_point(text):
        return None
    return "/ is not a mount point (a chroot into a plain directory?), where ip netns cannot work"


def _needs_of(item):
    """One line for the first piece item's test lacks, or None."""
    fixtures = set(item.fixturenames)
    checks = []
    if "ethcfg_path" in fixtures:
        # ethcfg with --host: its preflight wants every daemon.
        checks.append(_missing_backend_daemon)
    if "lldp_peer" in fixtures:
        checks.append(lambda: _missing_program(["lldpd", "lldpcli"]))
    module = getattr(item, "module", None)
    if module is not None and any(getattr(v, "__module__", None) == "radius_fixtures" and isinstance(v, type)
                                  for v in vars(module).values()):
        # The RADIUS server, the client and their certificate.
        checks.append(lambda: _missing_program(["hostapd", "wpa_supplicant", "openssl"]))
    for check in checks:
        reason = check()
        if reason:
            return reason
    return None


def pytest_configure(config):
    # Skip reasons in the summary even when the command line does not ask
    # for them (-rs): a run that skips says why.
    chars = config.option.reportchars or ""
    if not any(c in chars for c in "saA"):
        config.option.reportchars = chars + "s"


def pytest_sessionstart(session):  # pylint: disable=unused-argument
    if os.geteuid() != 0:
        pytest.exit("skipped: network namespace tests need root", returncode=SKIPPED)
    if shutil.which("ip") is None:
        pytest.exit("skipped: network namespace tests need " + _missing_line("ip"), returncode=SKIPPED)
    reason = _slash_not_mount_point()
    if reason:
        pytest.exit("skipped: " + reason, returncode=SKIPPED)
    # A CTest timeout ends the run with SIGTERM: turn it into an interrupt
    # so that the fixtures' teardown still runs.
    signal.signal(signal.SIGTERM, signal.default_int_handler)


def pytest_runtest_setup(item):
    reason = _needs_of(item)
    if reason:
        pytest.skip(reason)


_outcomes = {"ran": 0, "skipped": 0}


def pytest_runtest_logreport(report):
    if report.skipped:
        _outcomes["skipped"] += 1
    elif report.when == "call":
        _outcomes["ran"] += 1


def pytest_sessionfinish(session, exitstatus):
    # A run where every test skipped did not test anything: it reports
    # skipped (77) rather than passed, so CTest lists it among the tests
    # that did not run.
    if exitstatus == 0 and _outcomes["skipped"] and not _outcomes["ran"]:
        session.exitstatus = SKIPPED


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


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):  # pylint: disable=unused-argument
    # Each phase's report on the test, for the topology's teardown to see.
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"report_{report.when}", report)


def _failed(node):
    return any(getattr(getattr(node, f"report_{when}", None), "failed", False) for when in ("setup", "call"))


@pytest.fixture(name="topology")
def fixture_topology(request):
    topo = Topology()
    try:
        yield topo
    finally:
        # A failure far from a debugger (a guest of another processor):
        # its daemons' logs and state files are kept before they go.
        keep = os.environ.get("NETNS_KEEP_FAILED")
        if keep and _failed(request.node):
            topo.keep_files(os.path.join(keep, request.node.name))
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

    def start(ns, argv, log_name):
        reason = _missing_program(argv[:1])
        if reason:
            pytest.skip(reason)
        return topology.start_daemon(ns, argv, log_name)

    return start


@pytest.fixture(name="lldp_peer")
def fixture_lldp_peer(topology):
    """lldp_peer(ns, port): a receive-only lldpd of the test's own in ns."""
    return lambda ns, port="p0": LldpPeer(topology, ns, port)


@pytest.fixture(name="access_point")
def fixture_access_point(topology, ethcfg_path):
    """access_point(ports=2, **host_keys): the access point namespace with
    ports eth0.., a peer namespace behind each, and its HOST.json."""
    return lambda ports=2, **host_keys: AccessPoint(topology, ethcfg_path, ports, **host_keys)
