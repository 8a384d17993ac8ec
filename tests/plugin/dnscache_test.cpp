// The DNS-cache step: run once per applied port, it turns the cache on for
// every Ethernet interface and the mesh interface, logs its own failures
// and never ends the apply or marks the transaction changed.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "eth_harness.h"

namespace {

using ethtest::ApplyResult;
using ethtest::calls;
using ethtest::calls_of;
using ethtest::log_lines;
using ethtest::writes;
using kvdsim::Fault;
using Lines = std::vector<std::string>;

// Id of the profile built at index 0 in SetUp; only ports pointed at this id get a profile, and so
// a run of the DNS-cache step.
constexpr int kProfileId = 7;

// Keeps the log lines of the DNS-cache step. The text is checked from index 2, past the level
// letter and its space, and the character right after the name must be ':'. That way, for "D
// set_dnscache_key:# ...", index 18 is ':' (2 + 16), while a longer name that merely begins with
// set_dnscache_key is left out.
Lines dns_lines(const ApplyResult &r)
{
    static constexpr std::string_view op = "set_dnscache_key";
    Lines out;
    for (const std::string &l : log_lines(r))
        if (l.compare(2, op.size(), op) == 0 && l[op.size() + 2] == ':')
            out.push_back(l);
    return out;
}

// The mesh side of the step: every call that names the mesh.
Lines mesh_calls(const ApplyResult &r)
{
    // Matching "wlan" as well pulls in the cache read and write made on the mesh's real interface
    // (for example wlan2), not only the mesh daemon and lookup calls.
    Lines out;
    for (const std::string &c : calls(r))
        if (c.find("mesh") != std::string::npos || c.find("wlan") != std::string::npos)
            out.push_back(c);
    return out;
}

// Expected trace text of a cache write. The value is always 1 because the step only turns the
// cache on; ret is what the simulator returned, so pset("eth1", -3) gives
// kvd_dnscache_psetEnable("eth1", 1) = -3.
std::string pset(std::string_view name, int ret = 0)
{
    return "kvd_dnscache_psetEnable(\"" + std::string(name) + "\", 1) = " + std::to_string(ret);
}

// Expected trace text of a cache read, where value is the state the read returned: 0 off, 1 on.
std::string is_on(std::string_view name, int value)
{
    return "kvd_dnscache_isEnabled(\"" + std::string(name) + "\") = " + std::to_string(value);
}

// The debug lines for the three ways the mesh branch can end without error: mesh off, cache
// already on, cache just turned on.
const std::string kMeshOff = "D set_dnscache_key:# mesh not enabled. [eth]";
const std::string kMeshSame = "D set_dnscache_key:# setting is the same. [eth]";
const std::string kMeshSet = "D set_dnscache_key:# set mesh interface dns-cache key. [eth]";

// A profile with no settings: the DNS-cache step is the port's only writer.
class DnsCacheTest : public ethtest::EthTest {
protected:
    // An empty profile at index 0 with kProfileId; each test picks which ports use it.
    void SetUp() override { cfg.profile(0, kProfileId); }
};

TEST_F(DnsCacheTest, FirstAppliedPortTurnsAllOnAndLaterRunsOnlyRead)
{
    cfg.port(0, kProfileId);
    cfg.port(2, kProfileId); // ports 1 and 3 have no profile: no run for them

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    // The first run, for port 0, writes every Ethernet interface, not only its own port's; the run
    // for port 2 then finds them all on.
    EXPECT_EQ(calls_of(r, "kvd_dnscache_psetEnable"),
              (Lines{pset("eth0"), pset("eth1"), pset("eth2"), pset("eth3")}));
    // Two rounds of reads: 0 for each interface on the first run, 1 on the second, which therefore
    // writes nothing.
    EXPECT_EQ(calls_of(r, "kvd_dnscache_isEnabled"),
              (Lines{is_on("eth0", 0), is_on("eth1", 0), is_on("eth2", 0), is_on("eth3", 0), is_on("eth0", 1),
                     is_on("eth1", 1), is_on("eth2", 1), is_on("eth3", 1)}));
    EXPECT_EQ(mesh_calls(r), (Lines{"kvd_meshd_isEnabled() = 0", "kvd_meshd_isEnabled() = 0"}));
    EXPECT_EQ(dns_lines(r), (Lines{kMeshOff, kMeshOff}));
    // Four cache writes took place, yet the changed count stays 0.
    EXPECT_EQ(r.changed, 0u);
    for (const kvdsim::Port &p : sim.state().ports)
        EXPECT_EQ(p.dnscache, 1) << p.name;

    // The step runs right after the port's snapshot.
    const Lines all = calls(r);
    // ASSERT ends the test before the indexed reads below if the trace is too short. Index 10 is
    // the snapshot's last read; 11 and 12 are the step's own port count and first name lookup.
    ASSERT_GE(all.size(), 14u);
    EXPECT_EQ(all[10], "kvd_eth1x_pgetGuestVID(\"eth0\") = 0");
    EXPECT_EQ(all[11], "kvd_eth_pgetNumPorts() = 4");
    EXPECT_EQ(all[12], "kvd_eth_getPort2Eth(0) = 0");

    const ApplyResult again = apply();
    EXPECT_EQ(calls_of(again, "kvd_dnscache_psetEnable"), Lines{});
    // On a second apply every cache is already on, so the only write left is the closing LLDP-off
    // step.
    EXPECT_EQ(writes(again), Lines{"kvd_lldpd_setEnable(0) = 0"});
    EXPECT_EQ(again.changed, 0u);
}

TEST_F(DnsCacheTest, NotRunWithoutAnAppliedPort)
{
    cfg.no_port_table();

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    // With no port applied the step never runs, so even the mesh is not checked.
    EXPECT_EQ(calls_of(r, "kvd_dnscache_isEnabled"), Lines{});
    EXPECT_EQ(mesh_calls(r), Lines{});
    EXPECT_EQ(dns_lines(r), Lines{});
}

TEST_F(DnsCacheTest, NoPortsReportedStillHandlesTheMesh)
{
    cfg.port(0, kProfileId);
    sim.state().mesh.enabled = 1;
    // The second port count read is the step's; forcing it to 0 leaves the Ethernet loop with
    // nothing to do, while the driver's first read still reports four ports.
    sim.add_fault({"kvd_eth_pgetNumPorts", 2, 0}); // the step's own count

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls_of(r, "kvd_dnscache_psetEnable"), Lines{pset("wlan2")});
    EXPECT_EQ(dns_lines(r), Lines{kMeshSet});
    EXPECT_EQ(sim.state().mesh.dnscache, 1);
    // Port 0's cache stays off because the step saw zero ports.
    EXPECT_EQ(sim.state().ports[0].dnscache, 0);
    EXPECT_EQ(r.changed, 0u);
}

TEST_F(DnsCacheTest, FailedNameLookupSkipsTheEthernetPortsButNotTheMesh)
{
    cfg.port(0, kProfileId);
    sim.state().mesh.enabled = 1;
    sim.state().mesh.dnscache = 1;
    // The third name lookup, the first one the step makes, fails with -1. The step stops its
    // Ethernet loop at once, with no cache read on any port, but still goes on to the mesh.
    sim.add_fault({"kvd_eth_getPort2Eth", 3, -1}); // after the driver's and the snapshot's

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls_of(r, "kvd_dnscache_isEnabled"), Lines{is_on("wlan2", 1)});
    EXPECT_EQ(calls_of(r, "kvd_dnscache_psetEnable"), Lines{});
    EXPECT_EQ(dns_lines(r),
              (Lines{"E set_dnscache_key:# Failed to call kvd_eth_getPort2Eth:-1 error -1. [dnscache]",
                     kMeshSame}));
    EXPECT_EQ(calls(r).back(), "kvd_lldpd_setEnable(0) = 0"); // the apply went on
}

TEST_F(DnsCacheTest, FailedEnableSkipsTheRemainingPortsButNotTheMesh)
{
    cfg.port(0, kProfileId);
    sim.state().mesh.enabled = 1;
    // The second write, on eth1, fails with -3. eth0 stays written, eth2 and eth3 are never tried,
    // and the mesh is still turned on.
    sim.add_fault({"kvd_dnscache_psetEnable", 2, -3});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls_of(r, "kvd_dnscache_psetEnable"), (Lines{pset("eth0"), pset("eth1", -3), pset("wlan2")}));
    EXPECT_EQ(calls_of(r, "kvd_dnscache_isEnabled"),
              (Lines{is_on("eth0", 0), is_on("eth1", 0), is_on("wlan2", 0)}));
    EXPECT_EQ(dns_lines(r), (Lines{"E set_dnscache_key:# Failed to call kvd_dnscache_psetEnable(eth1, 1) "
                                   "ret:-3 error -3. [dnscache]",
                                   kMeshSet}));
    EXPECT_EQ(r.changed, 0u);
    EXPECT_EQ(sim.state().ports[2].dnscache, 0);
}

// One mesh scenario: enabled and iface set the simulator's mesh (an empty iface makes the
// real-interface lookup return 0), dnscache is the starting cache state, enable_fails makes the
// first cache write return -3, and the last three fields are the expected mesh calls, step log and
// final cache state.
struct MeshCase {
    const char *name;
    int enabled;
    const char *iface;
    int dnscache;
    bool enable_fails;
    Lines calls;
    Lines lines;
    int dnscache_after;
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const MeshCase &c, std::ostream *os) { *os << c.name; }

class DnsCacheMeshTest : public DnsCacheTest, public ::testing::WithParamInterface<MeshCase> {};

TEST_P(DnsCacheMeshTest, MeshInterfaceBranch)
{
    const MeshCase &c = GetParam();
    cfg.port(0, kProfileId);
    // With every Ethernet cache already on, the Ethernet part only reads, so the step's log lines
    // and mesh calls come from the mesh branch alone.
    for (kvdsim::Port &p : sim.state().ports)
        p.dnscache = 1;
    sim.state().mesh.enabled = c.enabled;
    sim.state().mesh.iface = c.iface;
    sim.state().mesh.dnscache = c.dnscache;
    if (c.enable_fails)
        sim.add_fault({"kvd_dnscache_psetEnable", 1, -3});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mesh_calls(r), c.calls);
    EXPECT_EQ(dns_lines(r), c.lines);
    EXPECT_EQ(sim.state().mesh.dnscache, c.dnscache_after);
    EXPECT_EQ(r.changed, 0u);
}

// The lookup is called with "meshu" and 16. A return of 0 ends the branch with an error line and
// no cache call; a return of 1 leads to the read and, when the cache is off, the write.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsCacheMeshTest,
    ::testing::Values(
        MeshCase{"mesh_off", 0, "wlan2", 0, false, {"kvd_meshd_isEnabled() = 0"}, {kMeshOff}, 0},
        MeshCase{"real_interface_unknown",
                 1,
                 "",
                 0,
                 false,
                 {"kvd_meshd_isEnabled() = 1", "kvd_wlan_real_iface(\"meshu\", 16) = 0"},
                 {"E set_dnscache_key:# Failed to call kvd_wlan_real_iface(). [dnscache]"},
                 0},
        MeshCase{"already_on",
                 1,
                 "wlan2",
                 1,
                 false,
                 {"kvd_meshd_isEnabled() = 1", "kvd_wlan_real_iface(\"meshu\", 16) = 1", is_on("wlan2", 1)},
                 {kMeshSame},
                 1},
        MeshCase{"turned_on",
                 1,
                 "wlan2",
                 0,
                 false,
                 {"kvd_meshd_isEnabled() = 1", "kvd_wlan_real_iface(\"meshu\", 16) = 1", is_on("wlan2", 0),
                  pset("wlan2")},
                 {kMeshSet},
                 1},
        MeshCase{"enable_fails",
                 1,
                 "wlan2",
                 0,
                 true,
                 {"kvd_meshd_isEnabled() = 1", "kvd_wlan_real_iface(\"meshu\", 16) = 1", is_on("wlan2", 0),
                  pset("wlan2", -3)},
                 {"E set_dnscache_key:# Failed to call kvd_dnscache_psetEnable(wlan2, 1) ret:-3 error -3. "
                  "[dnscache]"},
                 0}),
    [](const ::testing::TestParamInfo<MeshCase> &p) { return std::string(p.param.name); });

} // namespace
