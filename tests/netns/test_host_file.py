"""An unusable HOST.json stops ethcfg before anything runs: exit 2, one
message that names the file, and nothing created on the host."""

import json
import os

import pytest

import configs
import readers
from configs import LOCAL


def write(ap, name, text):
    path = ap.topology.path(name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def missing_port(ap):
    return json.dumps({**ap.host, "ports": ["eth0", "eth9"]})


def malformed(ap):
    return json.dumps(ap.host)[:-5]


def state_dir_under_a_file(ap):
    blocker = write(ap, "not-a-folder", "")
    return json.dumps({**ap.host, "state_dir": os.path.join(blocker, "state")})


def no_ports_key(ap):
    return json.dumps({k: v for k, v in ap.host.items() if k != "ports"})


def reauth_period_too_short(ap):
    return json.dumps({**ap.host, "eap_reauth_period": 30})


def proxy_upstream_secret_with_a_space(ap):
    return json.dumps({**ap.host, "radius_proxy": {"upstreams": [
        {"addr": "198.18.1.2", "transport": "udp", "secret": "two words"}]}})


def proxy_tls_upstream_without_a_key(ap):
    return json.dumps({**ap.host, "radius_proxy": {"upstreams": [
        {"addr": "198.18.1.2", "transport": "tls", "ca_cert": "/ca.pem", "client_cert": "/c.pem",
         "secret": "radsec"}]}})


def proxy_upstream_named_by_host_name(ap):
    return json.dumps({**ap.host, "radius_proxy": {"upstreams": [
        {"addr": "radius.example", "transport": "udp", "secret": "s"}]}})


# (command, how the file is bad, a word the message must hold). plan only
# reads and down only stops, so neither needs the state directory made,
# and down needs no port to be there.
CASES = [
    ("apply", missing_port, "eth9"),
    ("apply", malformed, None),
    ("apply", state_dir_under_a_file, "not-a-folder"),
    ("apply", no_ports_key, "ports"),
    ("apply", reauth_period_too_short, "eap_reauth_period"),
    ("apply", proxy_upstream_secret_with_a_space, "upstreams[0].secret"),
    ("apply", proxy_tls_upstream_without_a_key, "upstreams[0].client_key"),
    ("plan", proxy_upstream_named_by_host_name, "upstreams[0].addr"),
    ("plan", missing_port, "eth9"),
    ("plan", malformed, None),
    ("plan", no_ports_key, "ports"),
    ("down", malformed, None),
    ("down", no_ports_key, "ports"),
]


@pytest.mark.parametrize("command,make_host,mentions", CASES,
                         ids=[f"{c}-{m.__name__.replace('_', '-')}" for c, m, _ in CASES])
def test_unusable_host_file_exits_2_naming_it_and_changes_nothing(access_point, command, make_host, mentions):
    ap = access_point(ports=1)
    host = write(ap, "bad-host.json", make_host(ap))
    config = ap.config(configs.bridged((LOCAL,), lldp={"enable": True}))
    before = readers.link_settings(ap.ns)

    args = [command, config, "--host", host] if command != "down" else ["down", "--host", host]
    run = ap.ethcfg(*args)
    assert run.returncode == 2, run.describe()
    lines = run.stderr.strip().splitlines()
    assert len(lines) == 1 and host in lines[0], run.describe()
    if mentions:
        assert mentions in lines[0], run.describe()
    assert run.stdout == ""
    assert readers.link_settings(ap.ns) == before
    assert ap.daemons() == {}
    assert not os.path.exists(ap.state_dir)
