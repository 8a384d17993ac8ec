"""An access point for a test: a namespace whose ports are veth ends, a peer
namespace behind each port, its HOST.json, and ethcfg run inside it."""

import json
import os
import re
from dataclasses import dataclass

# Bridge numbers to the Linux bridge names the backend creates.
BRIDGES = {"0": "br-lan", "1": "br-guest", "8": "br-tun", "16": "br-tun0", "17": "br-tun1", "18": "br-tun2"}

# set and pset calls change the platform; pget, get and is calls read it.
_WRITE = re.compile(r"^kvd_[a-z0-9]+_p?set[A-Z]")


def is_write(call):
    return bool(_WRITE.match(call["fn"]))


def is_lldp_turn_off(call):
    """The plug-in turns LLDP, or its management flag, off on every apply
    whose configuration lacks them; such a write changes nothing."""
    return call["fn"] in ("kvd_lldpd_setEnable", "kvd_lldpd_setMgmt") and call["args"] == [0]


@dataclass
class Run:
    argv: list
    returncode: int
    stdout: str
    stderr: str

    def __post_init__(self):
        self.doc = None
        if self.stdout.lstrip().startswith("{"):
            self.doc = json.loads(self.stdout)

    def describe(self):
        return f"{' '.join(self.argv)} exited {self.returncode}\nstdout: {self.stdout[-3000:]}\n" \
               f"stderr: {self.stderr[-3000:]}"

    def _field(self, key):
        assert self.doc is not None, f"no JSON document from {self.describe()}"
        return self.doc[key]

    @property
    def status(self):
        return self._field("status")

    @property
    def changed(self):
        return self._field("changed")

    @property
    def trace(self):
        return self._field("trace")

    @property
    def platform(self):
        return self._field("platform")

    @property
    def log(self):
        return self._field("log")

    def writes(self):
        """The platform calls of the run that change something, in order."""
        return [call for call in self.trace if is_write(call)]

    def port(self, name):
        """The platform's record of the port called name, as read back."""
        for port in self.platform.get("ports", []):
            if port.get("name") == name:
                return port
        raise AssertionError(f"no port {name} in {self.platform.get('ports')}")


class AccessPoint:
    """The namespace "ap" with ports eth0.. and a peer namespace "cN" behind
    each one (its port p0). The state directory lives under the test's
    folder; `ethcfg down` runs at teardown, before the harness stops
    whatever is left in the namespaces."""

    def __init__(self, topology, ethcfg, ports=2, **host_keys):
        self.topology = topology
        self.ethcfg_path = ethcfg
        self.ns = topology.namespace("ap")
        self.ports = [f"eth{i}" for i in range(ports)]
        self.peers = []
        for i, port in enumerate(self.ports):
            peer = topology.namespace(f"c{i}")
            topology.link(self.ns, peer, port, "p0")
            self.peers.append(peer)
        self.state_dir = os.path.join(topology.subdir("ap"), "state")
        host = {"state_dir": self.state_dir, "ports": self.ports, "bridges": BRIDGES,
                "base_mac": "02:00:5e:10:00:01"}
        host.update(host_keys)
        self.host = host
        self.host_file = self.write_json("host.json", host)
        topology.on_teardown(self._down)

    def write_json(self, name, data):
        path = self.topology.path(name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1)
        return path

    def config(self, data, name="config.json"):
        return self.write_json(name, data)

    def ethcfg(self, *args, timeout=120):
        argv = [self.ethcfg_path, *args]
        done = self.ns.run(argv, timeout=timeout)
        return Run(argv, done.returncode, done.stdout, done.stderr)

    def apply(self, config, *extra):
        """ethcfg apply with --json and --trace; asserts that it ran the
        plug-in (exit 0 or 1) and printed its document."""
        run = self.ethcfg("apply", config, "--host", self.host_file, "--json", "--trace", *extra)
        assert run.returncode in (0, 1) and run.doc is not None, run.describe()
        return run

    def plan(self, config, *extra):
        return self.ethcfg("plan", config, "--host", self.host_file, *extra)

    def down(self):
        return self.ethcfg("down", "--host", self.host_file)

    def _down(self):
        if os.path.isdir(self.state_dir):
            self.down()

    def daemons(self):
        """{process name: pids} running in the access point's namespace."""
        return self.ns.daemons()

    def seed_store(self, platform):
        """Writes the backend's store before its first open, as a host
        installed earlier would have it (the PLATFORM.json format)."""
        os.makedirs(self.state_dir, mode=0o700)
        path = os.path.join(self.state_dir, "platform.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w", encoding="utf-8") as f:
            json.dump(platform, f)

    def store(self):
        """The backend's store file, as JSON."""
        with open(os.path.join(self.state_dir, "platform.json"), encoding="utf-8") as f:
            return json.load(f)
