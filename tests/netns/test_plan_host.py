"""`ethcfg plan --host` against the Linux backend opened as a dry run: it
lists what the apply that follows does (the same settings, refusals,
notices and host actions) and touches nothing. `apply --host` refuses, with
one line and nothing written, a process that may not change the host or a
state directory too long for its control sockets. Apply and down list what
they did to the host, with the daemons' pids."""

import json
import os
import re

import pytest

import readers
from configs import LOCAL, SECOND, bridged, config, profile, port
from radius_fixtures import aaa_profile, authenticator_profile, dot1x_config, open_profile

LLDP = {"enable": True, "interval": 1, "holdtime": 3, "mgmt": False}
SERVER = ("198.18.1.2", 1812, "lab-secret")


def dot1x(nas_id="lab-nas", server=SERVER):
    aaa = [aaa_profile("lab-auth", server), aaa_profile("lab-acct", (server[0], 1813, server[2]))]
    return dot1x_config([10, 20], [open_profile(10),
                                   authenticator_profile(20, nas_id_type=1, user_defined_nas_id=nas_id)], aaa)


def trunk(members):
    return config([port(10), port(11)], [profile(10, type=1, untag_id=1, vlan_members=members), profile(11)])


def unplug_eth0(ap):
    ap.ns.ip("link", "set", "eth0", "nomaster")


# (configuration planned and applied, configuration applied first or None,
#  what is done by hand in between or None, whether the plug-in fails)
CASES = [
    pytest.param(bridged((LOCAL, SECOND), lldp=LLDP), None, None, False, id="fresh-host"),
    pytest.param(dot1x(), None, None, False, id="fresh-dot1x"),
    pytest.param(dot1x(nas_id="lab\nauth_server_addr=198.18.66.6"), None, None, True, id="nas-id-newline"),
    pytest.param(dot1x(server=("radius.lab", 1812, "lab-secret")), None, None, True, id="radius-not-numeric"),
    pytest.param(trunk("1-9999,abc"), None, None, True, id="malformed-members"),
    pytest.param(bridged((SECOND, SECOND)), bridged((LOCAL, LOCAL)), None, False, id="bridge-change"),
    pytest.param(bridged((LOCAL, LOCAL), lldp=LLDP), bridged((LOCAL, LOCAL), lldp=LLDP), unplug_eth0, False,
                 id="port-unplugged-by-hand"),
]


def without_pids(lines):
    return [re.sub(r" \(pid \d+\)$", "", line) for line in lines]


def host_snapshot(ap):
    """Everything a plan must leave as it is: the state directory's files
    with their bytes, the links, the daemons, the firewall."""
    files = {}
    if os.path.isdir(ap.state_dir):
        for name in sorted(os.listdir(ap.state_dir)):
            path = os.path.join(ap.state_dir, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    files[name] = (os.stat(path).st_mtime_ns, f.read())
            else:
                files[name] = None
    else:
        files = None
    rules = ap.ns.run(["nft", "list", "ruleset"], check=True).stdout
    return {"files": files, "links": readers.link_settings(ap.ns), "daemons": ap.daemons(), "rules": rules}


def writes_with_results(run):
    return [(c["fn"], c["args"], c["ret"]) for c in run.writes()]


@pytest.mark.parametrize("planned,first,by_hand,fails", CASES)
def test_plan_lists_what_the_apply_then_does_and_touches_nothing(access_point, planned, first, by_hand, fails):
    ap = access_point(ports=2)
    if first is not None:
        done = ap.apply(ap.config(first, "first.json"))
        assert done.status == 0 and done.doc["commit_error"] is None, done.describe()
    if by_hand is not None:
        by_hand(ap)
    cfg = ap.config(planned)
    before = host_snapshot(ap)

    plan = ap.ethcfg("plan", cfg, "--host", ap.host_file, "--json")
    assert plan.doc is not None, plan.describe()
    assert host_snapshot(ap) == before
    if first is None:
        assert not os.path.exists(ap.state_dir)

    applied = ap.apply(cfg)
    assert (applied.status != 0) is fails, applied.describe()
    assert plan.returncode == applied.returncode, (plan.describe(), applied.describe())
    assert (plan.status, plan.changed) == (applied.status, applied.changed)
    # The same values reached the backend and met the same answers.
    assert writes_with_results(plan) == writes_with_results(applied)
    assert plan.platform == applied.platform
    assert plan.doc["notices"] == applied.doc["notices"]
    assert plan.doc["commit_error"] == applied.doc["commit_error"]
    assert plan.doc["actions"] == without_pids(applied.doc["actions"])
    if fails:
        assert any(c[2] != 0 for c in writes_with_results(applied)), applied.describe()
    if by_hand is not None:
        assert "eth0 moved to br-lan" in plan.doc["actions"], plan.describe()
        assert readers.bridge_ports(ap.ns)["br-lan"] == ["eth0", "eth1"]


def test_plan_detailed_exitcode_and_text_on_a_host(access_point):
    ap = access_point(ports=2)
    cfg = ap.config(bridged((LOCAL, LOCAL), lldp=LLDP))
    plan = ap.plan(cfg, "--detailed-exitcode")
    assert plan.returncode == 3, plan.describe()
    assert "Host actions the apply would take" in plan.stdout and "bridge br-lan created" in plan.stdout
    assert ap.apply(cfg).status == 0
    steady = ap.plan(cfg, "--detailed-exitcode")
    assert steady.returncode == 0, steady.describe()
    assert "Host actions: none would be taken" in steady.stdout, steady.stdout
    unplug_eth0(ap)
    drift = ap.plan(cfg, "--detailed-exitcode")
    assert drift.returncode == 3, drift.describe()
    assert "eth0 moved to br-lan" in drift.stdout, drift.stdout


def pid_of(actions, start):
    found = [line for line in actions if line.startswith(start)]
    assert len(found) == 1, actions
    match = re.search(r"\(pid (\d+)\)$", found[0])
    assert match, found
    return int(match.group(1))


def test_apply_and_down_list_what_they_did_to_the_host(access_point):
    ap = access_point(ports=2)
    cfg = ap.config({**dot1x(), "lldp": LLDP})
    first = ap.apply(cfg)
    assert first.status == 0 and first.doc["commit_error"] is None, first.describe()
    actions = first.doc["actions"]
    for line in ("bridge br-lan created", "eth0 moved to br-lan", "eth1 moved to br-lan", "eth1 locked (802.1X)"):
        assert line in actions, actions
    running = ap.daemons()
    started = {"lldpd": pid_of(actions, "lldpd started"), "hostapd": pid_of(actions, "hostapd started"),
               "eth-portauth": pid_of(actions, "eth-portauth started")}
    assert "eth1: added to hostapd" in actions, actions
    for name, pid in started.items():
        assert pid in running.get(name, []), (name, pid, running)

    steady = ap.apply(cfg)
    assert steady.doc["actions"] == [], steady.describe()
    text = ap.ethcfg("apply", cfg, "--host", ap.host_file)
    assert text.returncode == 0 and "Host actions: none\n" in text.stdout, text.describe()

    down = ap.ethcfg("down", "--host", ap.host_file, "--json")
    assert down.returncode == 0 and down.doc["error"] is None, down.describe()
    stopped = down.doc["actions"]
    assert pid_of(stopped, "lldpd stopped") == started["lldpd"]
    assert pid_of(stopped, "hostapd stopped") == started["hostapd"]
    assert pid_of(stopped, "eth-portauth stopped") == started["eth-portauth"]
    assert not {"lldpd", "hostapd", "eth-portauth"} & set(ap.daemons()), ap.daemons()

    again = ap.ethcfg("down", "--host", ap.host_file, "--json")
    assert again.returncode == 0 and again.doc == {"host": ap.host_file, "error": None, "actions": []}
    said = ap.ethcfg("down", "--host", ap.host_file)
    assert said.returncode == 0 and said.stdout.startswith("Nothing was running"), said.describe()


def test_the_firewall_table_added_and_removed_is_listed(access_point):
    # Installed earlier with the DNS cache off on eth1, which takes a rule;
    # the configuration has no port table, so the plug-in leaves it so.
    ap = access_point(ports=2)
    ap.seed_store({"ports": [{"name": "eth0", "dnscache": 1}, {"name": "eth1", "dnscache": 0}]})
    cfg = ap.config(config([], []))
    plan = ap.ethcfg("plan", cfg, "--host", ap.host_file, "--json")
    applied = ap.apply(cfg)
    added = [line for line in applied.doc["actions"] if line.startswith("firewall table bridge ")]
    assert len(added) == 1 and added[0].endswith(" added"), applied.doc["actions"]
    assert plan.doc["actions"] == applied.doc["actions"]
    table = added[0].split()[3]
    assert table in ap.ns.run(["nft", "list", "tables"], check=True).stdout
    assert ap.apply(cfg).doc["actions"] == []
    down = ap.ethcfg("down", "--host", ap.host_file, "--json")
    assert down.doc["actions"][-1] == f"firewall table bridge {table} removed", down.describe()
    assert table not in ap.ns.run(["nft", "list", "tables"], check=True).stdout


def no_net_admin(ap, *args):
    """ethcfg with CAP_NET_ADMIN out of its bounding set, so not effective
    after the exec even as root."""
    argv = ["capsh", "--drop=cap_net_admin", "--", "-c", 'exec "$0" "$@"', ap.ethcfg_path, *args]
    done = ap.ns.run(argv, timeout=60)
    return done


def without_hostapd(ap, *args):
    """ethcfg in a mount namespace of its own where /usr/sbin/hostapd is an
    empty file that nobody may execute."""
    blank = ap.topology.path("not-hostapd")
    with open(blank, "w", encoding="utf-8"):
        pass
    os.chmod(blank, 0o644)
    script = 'mount --bind "$0" /usr/sbin/hostapd && exec "$@"'
    argv = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, blank, ap.ethcfg_path, *args]
    return ap.ns.run(argv, timeout=60)


def long_state_dir(ap):
    return os.path.join(ap.topology.subdir("long"), "s" * 100)


# How the apply is refused, and what the single line says.
REFUSALS = [
    pytest.param("no-cap-net-admin", "CAP_NET_ADMIN", id="no-cap-net-admin"),
    pytest.param("long-state-dir", "too long", id="state-dir-too-long"),
    pytest.param("no-hostapd", "hostapd", id="hostapd-not-installed"),
]


@pytest.mark.parametrize("bridge_exists", [False, True], ids=["fresh", "br-lan-exists"])
@pytest.mark.parametrize("refusal,says", REFUSALS)
def test_apply_that_cannot_change_the_host_exits_2_and_writes_nothing(access_point, refusal, says,
                                                                      bridge_exists):
    ap = access_point(ports=2)
    if refusal == "long-state-dir":
        ap.host["state_dir"] = long_state_dir(ap)
        ap.state_dir = ap.host["state_dir"]
        ap.host_file = ap.write_json("host.json", ap.host)
    if bridge_exists:
        ap.topology.bridge(ap.ns, "br-lan", "198.18.1.1/24")
    cfg = ap.config(dot1x())
    before = host_snapshot(ap)
    args = ("apply", cfg, "--host", ap.host_file, "--json")
    if refusal == "no-cap-net-admin":
        done = no_net_admin(ap, *args)
    elif refusal == "no-hostapd":
        done = without_hostapd(ap, *args)
    else:
        done = ap.ns.run([ap.ethcfg_path, *args], timeout=60)
    assert done.returncode == 2, (done.stdout, done.stderr)
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and says in lines[0] and ap.host_file in lines[0], done.stderr
    assert host_snapshot(ap) == before
    assert not os.path.exists(ap.state_dir)
    # A plan needs no right to change the host and still reads it.
    if refusal == "no-cap-net-admin":
        plan = no_net_admin(ap, "plan", cfg, "--host", ap.host_file, "--json")
        assert json.loads(plan.stdout)["status"] == 0, (plan.stdout, plan.stderr)
        assert host_snapshot(ap) == before
