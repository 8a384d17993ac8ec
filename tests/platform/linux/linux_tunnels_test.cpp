// HOST.json `tunnels` as the backend reads it, and the actions that bring
// a kernel model to it (no kernel needed: the model is filled by hand).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host_config.h"
#include "kernel.h"
#include "tunnels.h"

using namespace kvdlinux;

namespace {

// kFile is the path given to every parse, and each refusal in this file is checked to begin with
// it, so the error always names the host file.
constexpr const char *kFile = "/srv/ap/host.json";

// Wraps a raw `tunnels` JSON fragment in a minimal host file with a state_dir and two ports, so
// each test varies only that value. The fragment is spliced in as text, so it must be a complete
// JSON value itself.
Result<HostConfig> parse_with_tunnels(const std::string &tunnels)
{
    return parse_host_config(kFile,
                             R"({"state_dir": "s", "ports": ["eth0", "eth1"], "tunnels": )" + tunnels + "}");
}

TEST(HostTunnels, EntriesThatAreRead)
{
    // 16777215 and 4294967295 are the largest VNI and GRE key accepted; the refused cases below
    // show that 16777216 and 4294967296 fail, so the upper bounds are inclusive.
    const auto cfg = parse_with_tunnels(R"({
        "16": {"type": "vxlan", "remote": "198.18.0.2", "vni": 16777215, "local": "198.18.0.1", "port": 8472, "ttl": 9},
        "8": {"type": "gretap", "remote": "198.18.0.3", "key": 4294967295},
        "18": {"type": "gretap", "remote": "198.18.0.3", "local": "198.18.0.1"}})");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    ASSERT_EQ(cfg->tunnels.size(), 3U);
    // Tunnels are keyed by the integer bridge number parsed from the string key. at() throws if
    // "16" did not become 16.
    const TunnelSpec &vx = cfg->tunnels.at(16);
    EXPECT_EQ(vx.type, TunnelType::kVxlan);
    EXPECT_EQ(vx.vni, 16777215U);
    EXPECT_EQ(vx.local, "198.18.0.1");
    EXPECT_EQ((std::pair{vx.port, vx.ttl}), (std::pair{8472, 9}));
    // A gretap with a key costs 42 bytes against 38 without one, so the key adds 4. VXLAN costs 50
    // whether or not local, port and ttl are set.
    EXPECT_EQ(tunnel_overhead(vx), 50);
    // The VXLAN text gives VNI, remote and port but not local or ttl; the gretap text below has no
    // port.
    EXPECT_EQ(tunnel_text(vx), "vxlan VNI 16777215 to 198.18.0.2 port 8472");
    const TunnelSpec &keyed = cfg->tunnels.at(8);
    EXPECT_EQ(keyed.key, 4294967295U);
    EXPECT_EQ(tunnel_overhead(keyed), 42);
    EXPECT_EQ(tunnel_text(keyed), "gretap key 4294967295 to 198.18.0.3");
    // key is optional: an entry with no "key" leaves it empty, not 0, and gets the smaller
    // overhead.
    EXPECT_FALSE(cfg->tunnels.at(18).key);
    EXPECT_EQ(tunnel_overhead(cfg->tunnels.at(18)), 38);
    // VXLAN's port defaults to the IANA one.
    const auto plain = parse_with_tunnels(R"({"17": {"type": "vxlan", "remote": "198.18.0.2", "vni": 1}})");
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(plain->tunnels.at(17).port, 4789);
    // The interface name is built from the bridge number, so bridge 17 becomes "tun17".
    EXPECT_EQ(tunnel_name(17), "tun17");
}

// One refused `tunnels` value, and a fragment its error message must contain.
struct Refused {
    const char *tunnels;
    const char *says;
};

TEST(HostTunnels, EntriesThatAreRefusedNameTheirKey)
{
    // The key must be a positive decimal number with no leading zero, and remote must be a usable
    // unicast IPv4 address. The last two cases show how duplicates are found. Two VXLAN entries
    // with one VNI clash even with different remotes, and two keyless gretap entries to one remote
    // clash too.
    const std::vector<Refused> cases = {
        {R"([])", "\"tunnels\" must map"},
        {R"({"0": {"type": "vxlan", "remote": "198.18.0.2", "vni": 1}})", "key \"0\" is not a tunnel bridge"},
        {R"({"016": {"type": "vxlan", "remote": "198.18.0.2", "vni": 1}})",
         "key \"016\" is not a tunnel bridge"},
        {R"({"16": {"type": "gre", "remote": "198.18.0.2"}})", "\"16\".type must be"},
        {R"({"16": {"remote": "198.18.0.2", "vni": 1}})", "\"16\".type must be"},
        {R"({"16": {"type": "vxlan", "vni": 1}})", "\"16\": missing \"remote\""},
        {R"({"16": {"type": "vxlan", "remote": "controller.lan", "vni": 1}})", "\"16\".remote must be"},
        {R"({"16": {"type": "vxlan", "remote": "2001:db8::1", "vni": 1}})", "\"16\".remote must be"},
        {R"({"16": {"type": "vxlan", "remote": "239.1.1.1", "vni": 1}})", "\"16\".remote must be"},
        {R"({"16": {"type": "vxlan", "remote": "127.0.0.1", "vni": 1}})", "\"16\".remote must be"},
        {R"({"16": {"type": "vxlan", "remote": "0.0.0.0", "vni": 1}})", "\"16\".remote must be"},
        {R"({"16": {"type": "vxlan", "remote": "198.18.0.2", "vni": 1, "local": "255.255.255.255"}})",
         "\"16\".local must be"},
        {R"({"16": {"type": "vxlan", "remote": "198.18.0.2", "vni": 1, "local": "198.18.0.2"}})",
         "the same address"},
        {R"({"16": {"type": "vxlan", "remote": "198.18.0.2"}})", "\"16\": missing \"vni\""},
        {R"({"16": {"type": "vxlan", "remote": "198.18.0.2", "vni": 0}})",
         "\"16\".vni must be an integer 1..16777215"},
        {R"({"16": {"type": "vxlan", "remote": "198.18.0.2", "vni": 16777216}})",
         "vni must be an integer 1..16777215"},
        {R"({"16": {"type": "vxlan", "remote": "198.18.0.2", "vni": "5"}})", "vni must be an integer"},
        {R"({"16": {"type": "vxlan", "remote": "198.18.0.2", "vni": 5, "port": 0}})",
         "port must be an integer 1..65535"},
        {R"({"16": {"type": "vxlan", "remote": "198.18.0.2", "vni": 5, "ttl": 256}})",
         "ttl must be an integer 1..255"},
        {R"({"16": {"type": "vxlan", "remote": "198.18.0.2", "vni": 5, "key": 1}})", "unknown key \"key\""},
        {R"({"16": {"type": "gretap", "remote": "198.18.0.2", "vni": 5}})", "unknown key \"vni\""},
        {R"({"16": {"type": "gretap", "remote": "198.18.0.2", "key": -1}})",
         "key must be an integer 0..4294967295"},
        {R"({"16": {"type": "gretap", "remote": "198.18.0.2", "key": 4294967296}})",
         "key must be an integer"},
        {R"({"16": {"type": "vxlan", "remote": "198.18.0.2", "vni": 5},
             "17": {"type": "vxlan", "remote": "198.18.0.3", "vni": 5}})",
         "\"16\" and \"17\" are the same tunnel"},
        {R"({"16": {"type": "gretap", "remote": "198.18.0.2"}, "17": {"type": "gretap", "remote": "198.18.0.2"}})",
         "\"16\" and \"17\" are the same tunnel"},
    };
    for (const Refused &c : cases) {
        // SCOPED_TRACE adds the input to any failure, since all cases share the same assertions.
        SCOPED_TRACE(c.tunnels);
        const auto cfg = parse_with_tunnels(c.tunnels);
        ASSERT_FALSE(cfg.ok());
        const std::string &err = cfg.error().message();
        // rfind(prefix, 0) == 0 is a starts-with test: the message opens with the file and then
        // `"tunnels"`, whatever the fault.
        EXPECT_EQ(err.rfind(std::string(kFile) + ": \"tunnels\"", 0), 0U) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

// These faults involve the rest of HOST.json, not the tunnel entry. The tunnel's bridge number
// must have a name under `bridges`, and the name tun16 must not clash with a port or with another
// bridge's name.
TEST(HostTunnels, TheBridgeMustHaveANameAndTheInterfaceNameBeFree)
{
    // `bridges` names only bridge 0, so tunnel 16 has no bridge to go into.
    const auto unnamed =
        parse_host_config(kFile, R"({"state_dir": "s", "ports": ["eth0"], "bridges": {"0": "br-lan"},
                   "tunnels": {"16": {"type": "vxlan", "remote": "198.18.0.2", "vni": 1}}})");
    ASSERT_FALSE(unnamed.ok());
    EXPECT_NE(unnamed.error().message().find("bridge 16 has no name"), std::string::npos);
    const auto port = parse_host_config(kFile, R"({"state_dir": "s", "ports": ["tun16"],
                   "tunnels": {"16": {"type": "vxlan", "remote": "198.18.0.2", "vni": 1}}})");
    ASSERT_FALSE(port.ok());
    EXPECT_NE(port.error().message().find("\"tun16\" is also a port"), std::string::npos);
    // Bridge 16 has a name here, but bridge 0 is called tun16, which is the interface name tunnel
    // 16 needs.
    const auto bridge = parse_host_config(
        kFile, R"({"state_dir": "s", "ports": ["eth0"], "bridges": {"16": "br-tun0", "0": "tun16"},
                   "tunnels": {"16": {"type": "vxlan", "remote": "198.18.0.2", "vni": 1}}})");
    ASSERT_FALSE(bridge.ok());
    EXPECT_NE(bridge.error().message().find("also the name of bridge 0"), std::string::npos);
}

// A kernel model: br-tun0 (index 10, MTU mtu), and optionally a tunnel.
Link bridge_link(int mtu)
{
    Link br;
    br.index = 10;
    br.name = "br-tun0";
    br.kind = "bridge";
    // flags of 1 marks a link as up, as tunnel_link shows by setting 1 for up and 0 for down.
    br.flags = 1;
    br.mtu = mtu;
    return br;
}

// Builds the tunnel interface tun16 at index 20. master is the index of the bridge holding it (10
// is br-tun0, 0 is none), and its settings are given back as a read of the kernel would show them.
Link tunnel_link(const TunnelSpec &settings, int master, bool up, int mtu)
{
    Link t;
    t.index = 20;
    t.name = "tun16";
    // The kind is taken from the settings' type, so a gretap link under a VXLAN entry is a
    // different kind and gets replaced.
    t.kind = tunnel_type_name(settings.type);
    t.flags = up ? 1U : 0U;
    t.master = master;
    t.mtu = mtu;
    t.tunnel = settings;
    if (settings.type == TunnelType::kGretap)
        t.tunnel->port = 0; // the kernel reports none
    return t;
}

// Reduces a plan to its one-line texts, so whole plans compare as ordered string vectors.
std::vector<std::string> texts(const std::vector<TunnelAction> &actions)
{
    std::vector<std::string> out;
    for (const TunnelAction &a : actions)
        out.push_back(a.text());
    return out;
}

// One starting kernel state and the exact ordered actions the plan must hold.
struct Planned {
    const char *what;
    std::optional<Link> tunnel; // none: no such interface
    // bridge_mtu is br-tun0's current MTU; want_mtu is the MTU the tunnel is planned to have.
    int bridge_mtu;
    int want_mtu;
    std::vector<std::string> actions;
};

TEST(HostTunnels, ActionsBringTheKernelToTheEntry)
{
    const auto cfg = parse_with_tunnels(R"({"16": {"type": "vxlan", "remote": "198.18.0.2", "vni": 100}})");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    const TunnelSpec want = cfg->tunnels.at(16);
    // other_vni and gre differ from the entry only in VNI or type, and both lead to removal and
    // recreation.
    TunnelSpec other_vni = want;
    other_vni.vni = 7;
    TunnelSpec gre;
    gre.type = TunnelType::kGretap;
    gre.remote = want.remote;
    // The expected text whenever the tunnel must be made anew, with the default port left out.
    const std::string created = "tunnel tun16 created (vxlan VNI 100 to 198.18.0.2, MTU 1500) in br-tun0";
    // A change of identity (VNI, kind) means remove then create. State that can be changed in
    // place gets its own actions in a fixed order: MTU, then bridge membership, then up. When the
    // tunnel MTU falls, only the bridge follows. When it rises, the tunnel is raised before the
    // bridge.
    const std::vector<Planned> cases = {
        {"absent", std::nullopt, 1500, 1500, {created}},
        {"as it should be", tunnel_link(want, 10, true, 1500), 1500, 1500, {}},
        {"other VNI", tunnel_link(other_vni, 10, true, 1500), 1500, 1500, {"tunnel tun16 removed", created}},
        {"other kind", tunnel_link(gre, 10, true, 1500), 1500, 1500, {"tunnel tun16 removed", created}},
        {"out of its bridge, down, other MTU",
         tunnel_link(want, 0, false, 1400),
         1500,
         1500,
         {"tunnel tun16 MTU set to 1500", "tun16 moved to br-tun0", "tunnel tun16 set up"}},
        {"narrow underlay",
         tunnel_link(want, 10, true, 1450),
         1500,
         1450,
         {"bridge br-tun0 MTU set to 1450"}},
        {"underlay wide again",
         tunnel_link(want, 10, true, 1450),
         1450,
         1500,
         {"tunnel tun16 MTU set to 1500", "bridge br-tun0 MTU set to 1500"}},
    };
    for (const Planned &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh model holding br-tun0 at index 10, so a master of 10 means
        // the tunnel is in its bridge.
        Kernel kernel;
        kernel.take(bridge_link(c.bridge_mtu), false, false);
        if (c.tunnel)
            kernel.take(*c.tunnel, false, false);
        // The second TunnelMtu value is the first plus 50, the VXLAN overhead shown above, for
        // example 1500 and 1550.
        const std::map<int, TunnelMtu> mtus = {{16, TunnelMtu{c.want_mtu, c.want_mtu + 50, "up0"}}};
        // The empty set of recorded names means no leftover tunnel is up for removal, so only
        // entry 16 is planned.
        EXPECT_EQ(texts(tunnel_actions(*cfg, kernel, {}, mtus)), c.actions);
        // tunnel_in_place must agree with the planner: true exactly when no action is planned.
        EXPECT_EQ(tunnel_in_place(*cfg, kernel, mtus, 16), c.actions.empty());
    }
}

// What a plan makes in the kernel's model is in place for the rest of the
// plan, for each kind of tunnel: the daemons planned after it (dnsmasq's
// bridges) count its bridge, as the next apply will.
TEST(HostTunnels, ATunnelMadeInTheModelIsInPlace)
{
    for (const char *entry : {R"({"16": {"type": "vxlan", "remote": "198.18.0.2", "vni": 100}})",
                              R"({"16": {"type": "gretap", "remote": "198.18.0.2"}})"}) {
        SCOPED_TRACE(entry);
        const auto cfg = parse_with_tunnels(entry);
        ASSERT_TRUE(cfg.ok()) << cfg.error().message();
        Kernel kernel;
        // Model-only mode lets the plan run against the model alone, so the test needs no kernel.
        kernel.set_model_only(true);
        kernel.take(bridge_link(1500), false, false);
        // 1550 is 1500 plus the 50 bytes of VXLAN overhead, and the same map is used for both
        // tunnel types.
        const std::map<int, TunnelMtu> mtus = {{16, TunnelMtu{1500, 1550, "up0"}}};
        const auto actions = tunnel_actions(*cfg, kernel, {}, mtus);
        ASSERT_FALSE(actions.empty());
        // Both callbacks are one lambda that returns a default-constructed Error whatever string
        // it gets.
        const auto none = [](const std::string &) { return Error(); };
        ASSERT_TRUE(run_tunnel_actions(kernel, actions, none, none, nullptr).ok());
        // After the run, the entry counts as in place and a new plan is empty, so planning again
        // after applying changes nothing.
        EXPECT_TRUE(tunnel_in_place(*cfg, kernel, mtus, 16));
        EXPECT_EQ(texts(tunnel_actions(*cfg, kernel, {}, mtus)), std::vector<std::string>{});
    }
}

TEST(HostTunnels, OnlyRecordedTunnelsWhoseEntryLeftAreRemoved)
{
    // An empty map: no entry wants any tunnel, so only removals can be planned.
    const auto cfg = parse_with_tunnels(R"({})");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    TunnelSpec settings;
    settings.remote = "198.18.0.2";
    settings.vni = 5;
    Kernel kernel;
    kernel.take(bridge_link(1500), false, false);
    kernel.take(tunnel_link(settings, 10, true, 1500), false, false);
    // The third argument lists the tunnel names recorded as made earlier. tun16 is recorded, in
    // the model, and has no entry, so it alone is removed.
    EXPECT_EQ(texts(tunnel_actions(*cfg, kernel, {"tun16"}, {})),
              std::vector<std::string>{"tunnel tun16 removed"});
    // Not recorded: not ours to remove.
    EXPECT_TRUE(tunnel_actions(*cfg, kernel, {}, {}).empty());
    // Recorded, but the name now belongs to an interface of another kind.
    Link other = bridge_link(1500);
    // A veth now holds the name tun16 at index 20.
    other.index = 20;
    other.name = "tun16";
    other.kind = "veth";
    Kernel replaced;
    replaced.take(other, false, false);
    // The name is recorded, but the interface is not a tunnel kind, so it is left alone.
    EXPECT_TRUE(tunnel_actions(*cfg, replaced, {"tun16"}, {}).empty());
    // A bridge that does not exist gets no tunnel yet.
    const auto wanted = parse_with_tunnels(R"({"17": {"type": "vxlan", "remote": "198.18.0.2", "vni": 1}})");
    ASSERT_TRUE(wanted.ok());
    // Bridge 17 has an entry, but no bridge link exists in this model, so nothing is planned for
    // it.
    EXPECT_TRUE(tunnel_actions(*wanted, replaced, {}, {}).empty());
}

} // namespace
