"""An apply killed at any moment, starting or stopping daemons, leaves a host
that the next apply brings back: it exits 0, a steady apply after it
changes nothing, and exactly one of each daemon runs. Each round turns
everything on or off, and kills the apply either after a random time or
at the Nth change of the daemons' records (a start or a stop under way).
Both come from a seeded generator (KILL_SEED overrides it); a failure
names the seed, the round and the moment, so the run can be replayed.
Records lost or left in an older form leave no daemon doubled either."""

import os
import random
import signal
import subprocess
import time

import pytest

from radius_fixtures import aaa_profile, authenticator_profile, open_profile
from topology import wait_until

SEED = int(os.environ.get("KILL_SEED", "20261213"))
ROUNDS = 24
BUDGET_S = 150  # the whole loop; each ethcfg run has its own timeout too
SERVER_IP = "198.18.1.2"


def all_on():
    """LLDP, the DNS cache on br-lan, an authenticator (role 2) and a
    supplicant (role 4) port."""
    supplicant = {"id": 30, "auth_role": 4, "type": 0, "untag_id": 1, "vlan_members": "1",
                  "access_network_type": 0, "role_supplicant": {"mode": 1, "user": "ap", "password": "pw-1"}}
    return {"aaa_profiles": [aaa_profile("lab-auth", (SERVER_IP, 1812, "s3cret")),
                             aaa_profile("lab-acct", (SERVER_IP, 1813, "s3cret"))],
            "eth_ports": [{"profile_id": 10, "state": 1}, {"profile_id": 20, "state": 1},
                          {"profile_id": 30, "state": 1}],
            "eth_profiles": [open_profile(10), authenticator_profile(20), supplicant],
            "lldp": {"enable": True, "interval": 5, "holdtime": 20, "mgmt": True}}


def all_off():
    """No LLDP, no port control, the ports moved to br-guest (so dnsmasq
    restarts on another bridge)."""
    guest = {"id": 11, "auth_role": 0, "type": 0, "untag_id": 1, "vlan_members": "1", "access_network_type": 2}
    return {"eth_ports": [{"profile_id": 11, "state": 1}] * 3, "eth_profiles": [guest]}


WANTED = {
    "on": {"lldpd": 1, "dnsmasq": 1, "hostapd": 1, "eth-portauth": 1, "wpa_supplicant": 1},
    "off": {"lldpd": 0, "dnsmasq": 1, "hostapd": 0, "eth-portauth": 0, "wpa_supplicant": 0},
}


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return None


def parent(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def our_daemons(ap):
    """{program: count} of the access point's processes whose arguments
    name a file in its state directory; lldpd rewrites its arguments, so
    its monitor (an lldpd whose parent is none) counts instead."""
    found = {name: 0 for name in WANTED["on"]}
    prefix = ap.state_dir + "/"
    for pid in ap.ns.pids():
        name = comm(pid)
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = [a.decode("utf-8", "replace") for a in f.read().split(b"\0")[1:]]
        except OSError:
            continue
        if name == "lldpd":
            if comm(parent(pid)) != "lldpd":
                found["lldpd"] += 1
        elif name in found and any(a.startswith(prefix) for a in args):
            found[name] += 1
    return found


def records(ap):
    """The daemons' records in the state directory, by file name."""
    found = {}
    try:
        names = os.listdir(ap.state_dir)
    except OSError:
        return found
    for name in names:
        if name.endswith(".pid"):
            try:
                with open(os.path.join(ap.state_dir, name), encoding="utf-8") as f:
                    found[name] = f.read()
            except OSError:
                pass
    return found


def kill_apply(ap, config, delay=None, nth_change=None):
    """Starts ethcfg apply and SIGKILLs it (by its pid; `ip netns exec`
    replaces itself with ethcfg) after delay seconds, or once the records
    changed nth_change times. True when it was killed before it ended by
    itself."""
    argv = ap.ns.command([ap.ethcfg_path, "apply", config, "--host", ap.host_file, "--json"])
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + (delay if delay is not None else 60)
        seen, changes = records(ap), 0
        while proc.poll() is None and time.monotonic() < deadline:
            if nth_change is not None:
                now = records(ap)
                changes += now != seen
                seen = now
                if changes >= nth_change:
                    break
            time.sleep(0.001)
        if proc.poll() is not None:
            return False
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
        return True
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)


def test_an_apply_killed_at_any_moment_converges_on_the_next(access_point):
    ap = access_point(ports=3, nas_ip="198.18.1.1", dns_hosts={"printer.lan": "198.18.1.20"})
    ap.topology.bridge(ap.ns, "br-lan", "198.18.1.1/24")
    configs = {"on": ap.config(all_on(), "on.json"), "off": ap.config(all_off(), "off.json")}

    # How long an unkilled apply takes each way: kill moments fall in it.
    durations = {}
    for name in ("on", "off", "on"):
        begun = time.monotonic()
        run = ap.apply(configs[name])
        durations[name] = time.monotonic() - begun
        assert run.status == 0 and run.returncode == 0, run.describe()
        assert wait_until(lambda n=name: our_daemons(ap) == WANTED[n], 10), (name, our_daemons(ap))

    rng = random.Random(SEED)
    begun, state, killed = time.monotonic(), "on", 0
    for round_no in range(ROUNDS):
        if time.monotonic() - begun > BUDGET_S:
            break
        target = "off" if state == "on" else "on"
        if round_no % 2:
            nth = rng.randint(1, 14)
            where = f"seed {SEED} round {round_no}: {state} -> {target}, killed at record change {nth}"
            killed += kill_apply(ap, configs[target], nth_change=nth)
        else:
            delay = rng.uniform(0.3, 1.05) * durations[target]
            where = f"seed {SEED} round {round_no}: {state} -> {target}, killed after {delay:.3f} s"
            killed += kill_apply(ap, configs[target], delay=delay)

        again = ap.apply(configs[target])
        assert again.returncode == 0 and again.status == 0, f"{where}\n{again.describe()}"
        steady = ap.apply(configs[target])
        assert steady.returncode == 0 and (steady.status, steady.changed) == (0, 0), \
            f"{where}\n{steady.describe()}"
        assert our_daemons(ap) == WANTED[target], f"{where}: {our_daemons(ap)}"
        state = target
    assert killed >= ROUNDS // 3, f"seed {SEED}: only {killed} applies were killed before they ended"

    # down leaves nothing of the state directory running.
    done = ap.down()
    assert done.returncode == 0, done.stderr
    assert wait_until(lambda: not any(our_daemons(ap).values()), 10), our_daemons(ap)


def daemon_pids(ap):
    """{program: pid} of the access point's processes that name its state
    directory (one each expected)."""
    found = {}
    prefix = ap.state_dir + "/"
    for pid in ap.ns.pids():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = [a.decode("utf-8", "replace") for a in f.read().split(b"\0")[1:]]
        except OSError:
            continue
        if any(a.startswith(prefix) for a in args):
            found[comm(pid)] = pid
    return found


def bare_pids(ap, records):
    """Rewrites each record as a file holding only its pid, as the daemons'
    own pid files did."""
    for name in records:
        path = os.path.join(ap.state_dir, name)
        with open(path, encoding="utf-8") as f:
            pid = f.read().split()[0]
        with open(path, "w", encoding="utf-8") as f:
            f.write(pid + "\n")


@pytest.mark.parametrize("lose", [
    pytest.param(lambda ap, names: [os.unlink(os.path.join(ap.state_dir, n)) for n in names], id="deleted"),
    pytest.param(bare_pids, id="old-style-pid-files"),
])
def test_daemons_whose_records_are_lost_are_adopted_or_restarted_never_doubled(access_point, lose):
    ap = access_point(ports=3, nas_ip="198.18.1.1", dns_hosts={"printer.lan": "198.18.1.20"})
    ap.topology.bridge(ap.ns, "br-lan", "198.18.1.1/24")
    config = ap.config(all_on(), "on.json")
    run = ap.apply(config)
    assert run.status == 0 and run.returncode == 0, run.describe()
    before = daemon_pids(ap)
    assert set(before) >= {"hostapd", "eth-portauth", "wpa_supplicant", "dnsmasq"}, before

    lose(ap, [n for n in os.listdir(ap.state_dir) if n.endswith(".pid")])
    again = ap.apply(config)
    assert again.returncode == 0 and again.status == 0, again.describe()
    steady = ap.apply(config)
    assert steady.returncode == 0 and (steady.status, steady.changed) == (0, 0), steady.describe()
    assert our_daemons(ap) == WANTED["on"], our_daemons(ap)
    after = daemon_pids(ap)
    # The 802.1X daemons run exactly what they would be started with: kept,
    # so their clients keep their sessions.
    for name in ("hostapd", "eth-portauth", "wpa_supplicant"):
        assert after[name] == before[name], (name, before, after)
