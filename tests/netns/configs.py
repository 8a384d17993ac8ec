"""Small CONFIG documents for ethcfg (the keys of tool/config_schema.proto):
one Ethernet profile per access network type, ports that use them."""

# Access network types and the bridge numbers they lead to.
LOCAL, TUNNEL, SECOND = 0, 1, 2

TUNNEL_ID = "3f2a9c1e-5b7d-4e21-9a40-c0ffee000042"


def profile(profile_id, network_type=LOCAL, **fields):
    """An access-port profile: untagged in VLAN 1 on the bridge its access
    network type picks."""
    entry = {"id": profile_id, "type": 0, "untag_id": 1, "vlan_members": "1",
             "access_network_type": network_type}
    entry.update(fields)
    return entry


def port(profile_id=None, state=1):
    """A port entry; without a profile id the plug-in leaves the port alone."""
    entry = {"state": state}
    if profile_id is not None:
        entry["profile_id"] = profile_id
    return entry


def config(ports, profiles, lldp=None, tunnel_ids=None):
    doc = {"eth_ports": ports, "eth_profiles": profiles}
    if lldp is not None:
        doc["lldp"] = lldp
    if tunnel_ids is not None:
        doc["transaction"] = {"is_gateway_ap": 0, "tunnel_ids": tunnel_ids}
    return doc


def bridged(network_types, states=None, lldp=None, tunnel_ids=None, **profile_fields):
    """Port i uses a profile of access network type network_types[i]
    (None: no profile), in state states[i] (default 1)."""
    states = states or [1] * len(network_types)
    profiles, ports = [], []
    for i, kind in enumerate(network_types):
        if kind is None:
            ports.append(port(None, states[i]))
            continue
        fields = dict(profile_fields)
        if kind == TUNNEL and tunnel_ids:
            fields["tunnel_id"] = TUNNEL_ID
        profiles.append(profile(10 + i, kind, **fields))
        ports.append(port(10 + i, states[i]))
    return config(ports, profiles, lldp, tunnel_ids)
