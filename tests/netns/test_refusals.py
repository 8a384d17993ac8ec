"""Values the Linux platform cannot carry are refused with an error status
and a readable text; the apply stops there and the host keeps what it had:
links, bridges, daemons and the store."""

import os

import pytest

import configs
import readers
from access_point import BRIDGES
from configs import LOCAL, TUNNEL

LLDP = {"enable": True, "interval": 1, "holdtime": 3, "mgmt": True}

# (the installed configuration's ports, what changes in the next one, the
# refused call, the text kvd_strerror gives for it)
CASES = [
    pytest.param(dict(network_types=(LOCAL, LOCAL)), dict(network_types=(LOCAL, LOCAL), states=[2, 1]),
                 ("kvd_eth_setPortState", [0, 2]), "port state must be 0 or 1", id="port-state-2"),
    pytest.param(dict(network_types=(LOCAL, LOCAL)), dict(network_types=(TUNNEL, LOCAL)),
                 ("kvd_if_setAttachedBridge", ["eth0", 8]), "bridge number has no name in HOST.json",
                 id="bridge-without-a-name"),
    pytest.param(dict(network_types=(LOCAL, LOCAL)),
                 dict(network_types=(LOCAL, LOCAL), lldp={**LLDP, "interval": 0}),
                 ("kvd_lldpd_setInterval", [0]), "LLDP interval must be 1..3600 seconds", id="lldp-interval-0"),
]


def store_stamp(ap):
    st = os.stat(os.path.join(ap.state_dir, "platform.json"))
    return st.st_ino, st.st_mtime_ns


@pytest.mark.parametrize("installed,changed,refused,text", CASES)
def test_refused_value_stops_the_apply_and_keeps_the_host(access_point, installed, changed, refused, text):
    # Bridge 8 (the tunnel without a slot) has no name on this host.
    ap = access_point(ports=2, bridges={k: v for k, v in BRIDGES.items() if k != "8"})
    first = ap.apply(ap.config(configs.bridged(lldp=LLDP, **installed), "installed.json"))
    assert (first.status, first.changed) == (0, 1), first.describe()
    links, daemons, stamp = readers.link_settings(ap.ns), ap.daemons(), store_stamp(ap)

    run = ap.apply(ap.config(configs.bridged(**{"lldp": LLDP, **changed}), "refused.json"))
    assert run.returncode == 1 and run.status != 0, run.describe()
    failed = [c for c in run.trace if c["ret"] != 0 and c["fn"] == refused[0]]
    assert [(c["fn"], c["args"]) for c in failed] == [refused], run.describe()
    # The refused write is the last write the plug-in made.
    assert run.writes()[-1] == failed[0]
    errors = [line["text"] for line in run.log if line["level"] == "error"]
    assert any(text in line for line in errors), errors
    assert readers.link_settings(ap.ns) == links
    assert ap.daemons() == daemons
    assert store_stamp(ap) == stamp
