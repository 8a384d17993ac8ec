// Reading an access point back through the platform interface alone
// (read_state), compared with what the simulator holds.
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd_api.h"
#include "kvd_sim.h"
#include "platform_file.h"
#include "platform_read.h"
#include "sim_backend.h"

namespace {

using kvdsim::ApState;

struct Case {
    std::string name;
    ApState state;
};

// 802.1X with every value set, the server fields filled to their limits.
kvdsim::Dot1x full_dot1x(int seed)
{
    kvdsim::Dot1x x;
    x.role = 2;
    x.mac_bypass = 1;
    x.vlan_aware = 1;
    x.profile_id = 20 + seed;
    x.guest_vid = 99;
    x.nas_id_type = 1;
    x.nas_id = std::string(1000, 'n'); // longer than any first read buffer
    x.nas_id_delimiter = 1;
    x.eap_identity = "supplicant@example.internal";
    x.eap_password = "pass\"word with \\ and spaces";
    for (int i = 0; i < KVD_AAA_SERVERS; ++i) {
        const auto k = static_cast<std::size_t>(i);
        x.auth_servers[k] = {std::string(KVD_AAA_ADDR_LEN - 1, static_cast<char>('a' + i)), 1812 + i,
                             std::string(KVD_AAA_SECRET_LEN - 1, static_cast<char>('A' + i))};
        x.acct_servers[k] = {"198.18.0." + std::to_string(i + 1), 1813, "acct-" + std::to_string(i)};
    }
    return x;
}

std::vector<Case> varied_states()
{
    std::vector<Case> cases;
    cases.push_back({"factory 4 ports", ApState::factory(4)});
    cases.push_back({"factory 1 port", ApState::factory(1)});
    cases.push_back({"factory 24 ports", ApState::factory(24)});
    cases.push_back({"no ports", ApState::factory(0)});
    for (const char *file : {"platform-dwpd-auto.json", "platform-office-installed.json"})
        cases.push_back({file, ethcfg::load_platform(std::string(ETHCFG_EXAMPLES) + "/" + file)});

    ApState unset = ApState::factory(3);
    unset.wan_detect_mode.reset();
    unset.lldp = {1, std::nullopt, std::nullopt, std::nullopt};
    unset.ports[1].attached_bridge.reset();
    cases.push_back({"unset values", unset});

    ApState full = ApState::factory(4);
    full.base_mac = "02:00:00:00:00:01";
    full.wan_detect_mode = 1;
    full.lldp = {1, 5, 20, 1};
    full.mesh = {1, "mesh-backhaul0", 1};
    for (int i = 0; i < 4; ++i) {
        auto &p = full.ports[static_cast<std::size_t>(i)];
        p.name = "lan" + std::to_string(i);
        p.state = i % 2;
        p.vlan = {i == 3 ? 8 : 0, 1, 10 + i, "1,10-20," + std::string(400, '9')};
        p.attached_bridge = i == 2 ? std::optional<int>(17) : std::optional<int>(0);
        p.dnscache = 1;
        p.dot1x = full_dot1x(i);
    }
    full.ports[3].attached_bridge = 8; // its own bridge, the same as its tuple's
    cases.push_back({"full 802.1X and more", full});

    ApState no_mesh = ApState::factory(2);
    no_mesh.mesh = {0, "", 0};
    cases.push_back({"no mesh interface", no_mesh});
    return cases;
}

// The state with the per-port LLDP switch as read_state leaves it: the
// interface has no read for it.
ApState without_port_lldp(ApState st)
{
    for (auto &p : st.ports)
        p.lldp = 0;
    return st;
}

ApState read_back(kvdsim::Simulator &sim)
{
    const kvdsim::ThreadBinding bound(sim);
    return ethcfg::read_state(ethcfg::simulator_api(), sim.handle());
}

TEST(ReadStateTest, ReadsBackWhatTheSimulatorHolds)
{
    for (const auto &c : varied_states()) {
        SCOPED_TRACE(c.name);
        kvdsim::Simulator sim(c.state);
        EXPECT_EQ(read_back(sim), without_port_lldp(c.state));
        EXPECT_EQ(sim.state(), c.state); // reading changed nothing
    }
}

// The one value with no read: the per-port LLDP switch. read_state leaves it
// 0, whatever the platform holds; everything else is exact. The simulator
// backend fills it in from its model.
TEST(ReadStateTest, PerPortLldpIsTheOneValueWithoutARead)
{
    ApState st = ApState::factory(4);
    st.ports[1].lldp = 1;
    st.ports[3].lldp = 1;
    kvdsim::Simulator sim(st);
    const ApState read = read_back(sim);
    for (std::size_t i = 0; i < st.ports.size(); ++i) {
        SCOPED_TRACE(st.ports[i].name);
        EXPECT_EQ(read.ports[i].lldp, 0);
        kvdsim::Port expected = st.ports[i];
        expected.lldp = 0;
        EXPECT_EQ(read.ports[i], expected);
    }
    ApState rest = read;
    rest.ports = st.ports;
    EXPECT_EQ(rest, st);

    ethcfg::SimulatorBackend backend(st);
    EXPECT_EQ(backend.read(), st);
}

// The attached bridge is what its read reports: a port with none of its
// own (0) is in its tuple's bridge, and reads so.
TEST(ReadStateTest, AttachedBridgeIsTheBridgeThePortIsIn)
{
    struct Row {
        std::optional<int> attached;
        int tuple_bridge;
        std::optional<int> read;
    };
    const Row rows[] = {
        {0, 0, 0}, {0, 1, 1}, {0, 17, 17}, {8, 0, 8}, {8, 8, 8}, {16, 1, 16}, {std::nullopt, 3, std::nullopt},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("attached " + (r.attached ? std::to_string(*r.attached) : std::string("unset")) +
                     ", tuple bridge " + std::to_string(r.tuple_bridge));
        ApState st = ApState::factory(1);
        st.ports[0].attached_bridge = r.attached;
        st.ports[0].vlan.bridge = r.tuple_bridge;
        kvdsim::Simulator sim(st);
        const ApState read = read_back(sim);
        EXPECT_EQ(read.ports[0].attached_bridge, r.read);
        ApState expected = st;
        expected.ports[0].attached_bridge = r.read;
        EXPECT_EQ(read, expected);
    }
}

// Every read of kvd.h is used, and nothing else: no write, no helper.
TEST(ReadStateTest, UsesEveryReadAndNoWrite)
{
    ApState st = ApState::factory(2);
    st.mesh = {1, "wlan2", 1};
    kvdsim::Simulator sim(st);
    (void)read_back(sim);
    std::set<std::string> used;
    for (const auto &call : sim.trace()) {
        EXPECT_FALSE(kvdsim::is_write(call.fn)) << kvdsim::format_call(call);
        used.insert(call.fn);
    }
    std::set<std::string> reads;
    for (const auto &fn : kvdsim::function_names())
        if (!kvdsim::is_write(fn))
            reads.insert(fn);
    reads.erase("kvd_if_isNameEth");                 // a question about a name, not a setting
    reads.erase("kvd_if_pgetVirtualAttachedBridge"); // the same answer as the attached bridge
    EXPECT_EQ(used, reads);
}

// A failing read stops the read with the function's name and the backend's
// text for the status.
TEST(ReadStateTest, AFailingReadNamesTheCallAndTheBackendsText)
{
    ethcfg::KvdApi api = ethcfg::simulator_api();
    api.eth1x_pgetGuestVID = [](KvdHandle, const char *, int *) { return -7; };
    api.error_text = [](int status) { return status == -7 ? "netlink: No such device" : "other"; };
    kvdsim::Simulator sim(ApState::factory(2));
    const kvdsim::ThreadBinding bound(sim);
    try {
        (void)ethcfg::read_state(api, sim.handle());
        FAIL() << "the read did not fail";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(
            e.what(),
            "reading the platform: kvd_eth1x_pgetGuestVID(\"eth0\") failed: netlink: No such device");
    }
}

} // namespace
