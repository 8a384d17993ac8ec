"""Network namespaces, veth links, bridges and daemons for one test.

Everything a test builds is recorded here, so that the teardown stops every
process and deletes every namespace, also after a failed assertion. Nothing
is ever created in the machine's own network namespace: links are made
inside a test namespace with `ip -n`, and programs run under
`ip netns exec`.
"""

import contextlib
import os
import secrets
import shutil
import signal
import stat
import subprocess
import tempfile
import time

from pyroute2 import netns as pyroute2_netns

# Every name this harness gives starts with this, followed by the pid of the
# test run, so that a leftover can be traced to the run that made it.
NAME_PREFIX = "ethcfgt"


def wait_until(condition, timeout, interval=0.1):
    """Polls condition() until it is truthy or timeout seconds have passed;
    returns its last value, so `assert wait_until(...)` reads naturally."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def run_id():
    """A name part unique to this process and call: pid + random suffix."""
    return f"{NAME_PREFIX}{os.getpid()}-{secrets.token_hex(3)}"


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie child of ours has exited already.
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop_pid(pid, timeout=5.0):
    """SIGTERM, then SIGKILL after timeout; reaps the pid if it is our child.
    Returns True when the process is gone."""
    for sig, wait in ((signal.SIGTERM, timeout), (signal.SIGKILL, 2.0)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            break
        if wait_until(lambda: _reap(pid) or not _pid_alive(pid), wait, 0.05):
            break
    _reap(pid)
    return not _pid_alive(pid)


def _reap(pid):
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        return done == pid
    except ChildProcessError:
        return False


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return None


class Namespace:
    """One network namespace made by this harness."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Namespace({self.name})"

    def command(self, argv):
        return ["ip", "netns", "exec", self.name, *argv]

    def run(self, argv, timeout=30, check=False, env=None):
        """Runs argv inside the namespace and returns the completed process
        (text output captured)."""
        done = subprocess.run(self.command(argv), capture_output=True, text=True, timeout=timeout,
                              env=env, check=False)
        if check and done.returncode != 0:
            raise AssertionError(f"in {self.name}: {' '.join(argv)} exited {done.returncode}: "
                                 f"{done.stderr.strip()}")
        return done

    def ip(self, *args):
        """`ip -n NS ...`: configures the namespace without entering it."""
        done = subprocess.run(["ip", "-n", self.name, *args], capture_output=True, text=True,
                              timeout=30, check=False)
        if done.returncode != 0:
            raise AssertionError(f"ip -n {self.name} {' '.join(args)}: {done.stderr.strip()}")
        return done.stdout

    def pids(self):
        """Every process whose network namespace this is."""
        done = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True,
                              timeout=10, check=False)
        return [int(p) for p in done.stdout.split()]

    def daemons(self):
        """{process name: sorted pids} of the processes in the namespace."""
        found = {}
        for pid in self.pids():
            name = process_name(pid)
            if name is not None:
                found.setdefault(name, []).append(pid)
        return {name: sorted(pids) for name, pids in found.items()}

    @contextlib.contextmanager
    def inside(self):
        """Runs the body with this process in the namespace, for sockets
        (a socket stays in the namespace it was made in)."""
        pyroute2_netns.pushns(self.name)
        try:
            yield self
        finally:
            pyroute2_netns.popns()


class Topology:
    """The namespaces, links and daemons of one test, and their removal."""

    def __init__(self):
        self.id = run_id()
        # Under /tmp and world-traversable: lldpcli runs set-uid to lldpd's
        # own user and must reach the control sockets kept here.
        self.dir = tempfile.mkdtemp(prefix=f"{self.id}-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        self.namespaces = {}
        self._children = []  # (pid, Popen) of the daemons this harness started
        self._teardown_hooks = []

    def namespace(self, label):
        """The namespace called label in this test, created on first use,
        with its loopback up."""
        if label not in self.namespaces:
            name = f"{self.id}-{label}"
            subprocess.run(["ip", "netns", "add", name], check=True, timeout=10, capture_output=True)
            ns = Namespace(name)
            self.namespaces[label] = ns
            ns.ip("link", "set", "lo", "up")
        return self.namespaces[label]

    def link(self, ns_a, ns_b, port_a, port_b):
        """A veth pair: port_a in ns_a, port_b in ns_b, both up. The pair is
        created inside ns_a, never in the machine's namespace."""
        ns_a.ip("link", "add", port_a, "type", "veth", "peer", "name", port_b, "netns", ns_b.name)
        ns_a.ip("link", "set", port_a, "up")
        ns_b.ip("link", "set", port_b, "up")

    @staticmethod
    def address(ns, ifname, cidr):
        ns.ip("addr", "add", cidr, "dev", ifname)

    @staticmethod
    def bridge(ns, name, address=None):
        """A bridge made by hand (before the backend would), so that it can
        carry an address from the test's range."""
        ns.ip("link", "add", name, "type", "bridge")
        ns.ip("link", "set", name, "up")
        if address:
            ns.ip("addr", "add", address, "dev", name)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def subdir(self, name):
        path = self.path(name)
        os.makedirs(path, mode=0o755, exist_ok=True)
        os.chmod(path, 0o755)
        return path

    def start_daemon(self, ns, argv, log_name):
        """Starts argv in the foreground inside ns, output to a log file
        under the test's folder; returns its pid (that of the program
        itself: `ip netns exec` replaces itself with it)."""
        log = open(self.path(log_name), "wb")  # pylint: disable=consider-using-with
        try:
            proc = subprocess.Popen(ns.command(argv), stdout=log, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL)
        finally:
            log.close()
        self._children.append((proc.pid, proc))
        return proc.pid

    def log(self, log_name):
        try:
            with open(self.path(log_name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def keep_files(self, dest):
        """Copies the test's regular files (logs, configuration and state
        files) to dest, lists every entry (sockets, fifos too) in
        dest/LISTING, and adds the kernel's log and the memory figures;
        best effort, never failing the teardown."""
        listing = []
        for top, dirs, files in os.walk(self.dir):
            for name in sorted(dirs + files):
                path = os.path.join(top, name)
                rel = os.path.relpath(path, self.dir)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                listing.append(f"{stat.filemode(st.st_mode)} {st.st_uid}:{st.st_gid} {st.st_size:>9} {rel}")
                if stat.S_ISREG(st.st_mode):
                    try:
                        os.makedirs(os.path.join(dest, os.path.dirname(rel)), exist_ok=True)
                        shutil.copyfile(path, os.path.join(dest, rel))
                    except OSError as e:
                        listing.append(f"  not kept: {e}")
        try:
            os.makedirs(dest, exist_ok=True)
            with open(os.path.join(dest, "LISTING"), "w", encoding="utf-8") as f:
                f.write("\n".join(listing) + "\n")
            # The kernel's view at the failure: an OOM kill, a crash.
            with open(os.path.join(dest, "dmesg"), "wb") as f:
                subprocess.run(["dmesg"], stdout=f, stderr=subprocess.STDOUT, timeout=10, check=False)
            shutil.copyfile("/proc/meminfo", os.path.join(dest, "meminfo"))
        except (OSError, subprocess.SubprocessError):
            pass

    def on_teardown(self, hook):
        """hook() runs first at teardown (before processes are stopped)."""
        self._teardown_hooks.append(hook)

    def teardown(self):
        """Stops every process in this test's namespaces, deletes them and
        the test's folder. Runs every step even when one fails; raises the
        first failure afterwards."""
        errors = []
        for hook in reversed(self._teardown_hooks):
            try:
                hook()
            except Exception as e:  # pylint: disable=broad-except
                errors.append(f"teardown hook: {e}")
        for pid, _ in self._children:
            if not stop_pid(pid):
                errors.append(f"pid {pid} survived SIGKILL")
        for ns in self.namespaces.values():
            errors.extend(remove_namespace(ns.name))
        self.namespaces.clear()
        shutil.rmtree(self.dir, ignore_errors=True)
        if errors:
            raise AssertionError("; ".join(errors))


def remove_namespace(name):
    """Stops every process found in the namespace, by pid, then deletes it.
    Returns the problems met, as text."""
    errors = []
    ns = Namespace(name)
    pids = ns.pids()
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    if not wait_until(lambda: not ns.pids(), 5.0):
        for pid in ns.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if not wait_until(lambda: not ns.pids(), 3.0):
            errors.append(f"{name}: pids {ns.pids()} still running")
    for pid in pids:
        _reap(pid)
    done = subprocess.run(["ip", "netns", "del", name], capture_output=True, text=True, timeout=10,
                          check=False)
    if done.returncode != 0:
        errors.append(f"ip netns del {name}: {done.stderr.strip()}")
    return errors


def leftover_namespaces(pid=None):
    """Namespaces this harness made in the process pid (default: this one)."""
    prefix = f"{NAME_PREFIX}{pid or os.getpid()}-"
    return [name for name in pyroute2_netns.listnetns() if name.startswith(prefix)]
