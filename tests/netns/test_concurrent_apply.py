"""Two applies at once are serialized by the state directory's lock, and
the one that waited works from the kernel as the other left it: the first
moves a port to another bridge, the second wants it back, and the second's
state is what remains."""

import fcntl
import os
import signal
import subprocess

import configs
import readers
from access_point import Run
from configs import LOCAL, SECOND
from topology import wait_until

CLIENTS = ("198.18.1.10/24", "198.18.1.11/24")


def has_open(pid, path):
    """True when process pid has path open. Compared by device and inode:
    the path a descriptor's link reads differs from ours when the process
    runs in another mount namespace of a chroot (ip netns exec)."""
    wanted = os.stat(path)
    fd_dir = f"/proc/{pid}/fd"
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return False
    for name in names:
        try:
            st = os.stat(os.path.join(fd_dir, name))
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (wanted.st_dev, wanted.st_ino):
            return True
    return False


def holds_flock(pid, path):
    """True when /proc/locks shows pid holding a flock on path."""
    inode = os.stat(path).st_ino
    with open("/proc/locks", encoding="ascii") as f:
        for line in f:
            fields = line.split()
            if "->" in fields or len(fields) < 6 or fields[1] != "FLOCK":
                continue
            if fields[4] == str(pid) and fields[5].rsplit(":", 1)[-1] == str(inode):
                return True
    return False


def exited(proc):
    return proc.poll() is not None


def test_an_apply_that_waited_for_the_lock_reads_the_kernel_after_it(access_point):
    ap = access_point(ports=2)
    for peer, address in zip(ap.peers, CLIENTS):
        peer.ip("addr", "add", address, "dev", "p0")
    wanted = ap.config(configs.bridged((LOCAL, LOCAL)), "lan.json")
    moved = ap.config(configs.bridged((LOCAL, SECOND)), "guest.json")
    assert ap.apply(wanted).status == 0
    assert readers.links(ap.ns)["eth1"].master == "br-lan"

    lock = os.path.join(ap.state_dir, "lock")
    argv = [ap.ethcfg_path, "apply", None, "--host", ap.host_file, "--json"]
    procs = []
    held = os.open(lock, os.O_RDWR | os.O_CLOEXEC)
    try:
        # The test holds the lock; the first apply (to br-guest) and then
        # the second (back to br-lan) wait for it.
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        for config in (moved, wanted):
            argv[2] = config
            proc = subprocess.Popen(ap.ns.command(list(argv)), stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            procs.append(proc)
            assert wait_until(lambda p=proc: has_open(p.pid, lock) or exited(p), 30, 0.01)
            assert not exited(proc), proc.communicate(timeout=10)
        first, second = procs
        # Only the first may take the lock when the test lets it go: the
        # second is stopped until the first holds it.
        os.kill(second.pid, signal.SIGSTOP)
        fcntl.flock(held, fcntl.LOCK_UN)
        assert wait_until(lambda: holds_flock(first.pid, lock) or exited(first), 30, 0.002)
        os.kill(second.pid, signal.SIGCONT)

        outs = [proc.communicate(timeout=120) for proc in procs]
    finally:
        os.close(held)
        for proc in procs:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGCONT)
                proc.kill()
                proc.wait(timeout=10)

    first_run, second_run = (Run(proc.args, proc.returncode, out, err) for proc, (out, err) in zip(procs, outs))
    assert (first_run.status, first_run.changed) == (0, 1), first_run.describe()
    # The second saw the first's move and undid it.
    assert (second_run.status, second_run.changed) == (0, 1), second_run.describe()
    assert first_run.returncode == second_run.returncode == 0

    # The second's state: eth1 back in br-lan, its clients reach each
    # other, and the store says so.
    assert readers.links(ap.ns)["eth1"].master == "br-lan"
    assert wait_until(lambda: readers.ping(ap.peers[0], CLIENTS[1].split("/")[0]), 10)
    assert [p["vlan"]["bridge"] for p in ap.store()["ports"]] == [0, 0]
    steady = ap.apply(wanted)
    assert (steady.status, steady.changed) == (0, 0), steady.describe()
