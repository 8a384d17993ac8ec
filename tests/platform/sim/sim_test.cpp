// The simulated system manager: its model, status helpers, call record,
// fault injection, thread binding and replay.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvd_sim.h"

using kvdsim::ApState;
using kvdsim::Arg;
using kvdsim::Call;
using kvdsim::Fault;
using kvdsim::Simulator;
using kvdsim::ThreadBinding;

// Allocations made through operator new, to show that unrecorded calls make none.
static std::atomic<long> g_news{0};

// The replacements below pair malloc with free by construction; once GCC
// inlines them it no longer sees that and warns at every delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Counts every operator new in the process, including allocations made by gtest itself, so a test
// compares the counter before and after the region it cares about. A zero-byte request asks malloc
// for one byte, and a failed malloc throws std::bad_alloc as the standard requires of this
// operator.
void *operator new(std::size_t n)
{
    ++g_news;
    if (void *p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
// Both the plain and the sized delete go to free, because every block came from malloc in the
// replacement above.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

// Formats the recorded calls in record order, so a whole trace can be checked with one vector
// comparison.
std::vector<std::string> formatted(const Simulator &sim)
{
    std::vector<std::string> out;
    for (const Call &c : sim.trace())
        out.push_back(kvdsim::format_call(c));
    return out;
}

// Each test gets a fresh four-port factory simulator bound to the test's thread for the test's
// lifetime. The declaration order matters: members are built in that order, so sim exists before
// bind refers to it and before h is taken from it.
class SimTest : public ::testing::Test {
protected:
    Simulator sim{ApState::factory(4)};
    ThreadBinding bind{sim};
    KvdHandle h = sim.handle();
};

// Calls that take no handle, such as the port-to-name lookup, reach whichever simulator is bound
// to the calling thread. Valid indices run from 0 to 3 here; an out-of-range index gives a
// negative status and leaves the buffer as it was.
TEST_F(SimTest, PortNamesComeFromTheBoundInstance)
{
    EXPECT_EQ(kvd_eth_pgetNumPorts(h), 4);
    char name[KVD_IFNAME_LEN] = "untouched";
    ASSERT_EQ(kvd_eth_getPort2Eth(3, name), 0);
    EXPECT_STREQ(name, "eth3");
    EXPECT_NE(kvd_if_isNameEth("eth0"), 0);
    EXPECT_EQ(kvd_if_isNameEth("wlan2"), 0);

    std::strcpy(name, "untouched");
    EXPECT_LT(kvd_eth_getPort2Eth(4, name), 0);
    EXPECT_LT(kvd_eth_getPort2Eth(-1, name), 0);
    EXPECT_STREQ(name, "untouched");

    // A name longer than a name buffer is cut to 15 characters.
    sim.state().ports[1].name = "a-very-long-interface-name";
    ASSERT_EQ(kvd_eth_getPort2Eth(1, name), 0);
    EXPECT_STREQ(name, "a-very-long-int");

    kvdsim::bind_thread(nullptr); // the fixture's binding restores the previous state
    EXPECT_EQ(kvd_eth_getPort2Eth(0, name), -2);
    EXPECT_EQ(kvd_if_isNameEth("eth0"), 0);
    char mac[18];
    EXPECT_EQ(kvd_bsp_getMACBase(mac, sizeof mac), -2);
}

// One row of the bridge lookup table: the port's attached bridge (nullopt meaning unset), the VLAN
// tuple's bridge, and the expected status and output of the attached read and of the virtual read.
struct BridgeCase {
    const char *name;
    std::optional<int> attached;
    int tuple_bridge;
    int attached_status;
    int attached_value; // -7: nothing written
    int virtual_value;
};

// gtest finds this overload by argument-dependent lookup and prints a failing case by its name
// instead of its raw bytes.
void PrintTo(const BridgeCase &c, std::ostream *os) { *os << c.name; }

class BridgeModel : public SimTest, public ::testing::WithParamInterface<BridgeCase> {};

// Traced through the rows: with attached 0 and tuple 3, both reads give 3; with attached unset and
// tuple 5, the attached read answers KVD_NOT_SET and leaves -7, while the virtual read still gives
// 5 from the tuple.
TEST_P(BridgeModel, AttachedAndVirtualBridge)
{
    const BridgeCase &c = GetParam();
    sim.state().ports[0].attached_bridge = c.attached;
    sim.state().ports[0].vlan.bridge = c.tuple_bridge;
    int attached = -7;
    int virt = -7;
    EXPECT_EQ(kvd_if_pgetAttachedBridge(h, "eth0", &attached), c.attached_status);
    EXPECT_EQ(attached, c.attached_value);
    EXPECT_EQ(kvd_if_pgetVirtualAttachedBridge(h, "eth0", &virt), 0);
    EXPECT_EQ(virt, c.virtual_value);
}

// The name generator gives each instance its row name, so a failure reads as
// Sim/BridgeModel.AttachedAndVirtualBridge/ZeroFallsBackToTuple; gtest accepts only letters,
// digits and underscores in these names.
INSTANTIATE_TEST_SUITE_P(Sim, BridgeModel,
                         ::testing::Values(BridgeCase{"AttachedWins", 8, 0, 0, 8, 8},
                                           BridgeCase{"ZeroFallsBackToTuple", 0, 3, 0, 3, 3},
                                           BridgeCase{"UnsetIsNotSet", std::nullopt, 5, KVD_NOT_SET, -7, 5},
                                           BridgeCase{"TunnelBridge", 16, 1, 0, 16, 16}),
                         [](const auto &tc) { return std::string(tc.param.name); });

// The VLAN tuple and the attached bridge are stored separately: writing one leaves the other as it
// was.
TEST_F(SimTest, SettersChangeOnlyTheirOwnPart)
{
    ASSERT_EQ(kvd_if_setVlanConfig(h, "eth1", 1, 2, 10, "1,10-20"), 0);
    EXPECT_EQ(sim.state().ports[1].vlan, (kvdsim::Vlan{1, 2, 10, "1,10-20"}));
    EXPECT_EQ(sim.state().ports[1].attached_bridge, 0);

    ASSERT_EQ(kvd_if_setAttachedBridge(h, "eth1", 17), 0);
    EXPECT_EQ(sim.state().ports[1].attached_bridge, 17);
    EXPECT_EQ(sim.state().ports[1].vlan.bridge, 1);

    int bridge = -7, type = -7, untag = -7;
    // Five bytes hold four characters and a terminator, so the stored list "1,10-20" reads back as
    // "1,10".
    char members[5];
    ASSERT_EQ(kvd_if_pgetVlanConfig(h, "eth1", &bridge, &type, &untag, members, sizeof members), 0);
    EXPECT_EQ(bridge, 1); // the tuple's own bridge, not the attached one
    EXPECT_EQ(type, 2);
    EXPECT_EQ(untag, 10);
    EXPECT_STREQ(members, "1,10"); // cut to the buffer

    // Everything but eth1 is still at factory state.
    ApState expect = ApState::factory(4);
    // eth1 is copied from the live state so that the whole-state comparison checks every other
    // port and every global field against factory values.
    expect.ports[1] = sim.state().ports[1];
    EXPECT_EQ(sim.state(), expect);
}

// Resetting the optionals models fields that were never configured. Each read of such a field
// answers KVD_NOT_SET and leaves v at its -7 sentinel.
TEST_F(SimTest, UnsetReadsAnswerNotSetAndWriteNothing)
{
    sim.state().lldp.interval.reset();
    sim.state().lldp.holdtime.reset();
    sim.state().lldp.mgmt.reset();
    sim.state().wan_detect_mode.reset();
    int v = -7;
    EXPECT_EQ(kvd_lldpd_pgetInterval(h, &v), KVD_NOT_SET);
    EXPECT_EQ(kvd_lldpd_pgetHoldtime(h, &v), KVD_NOT_SET);
    EXPECT_EQ(kvd_lldpd_pgetMgmt(h, &v), KVD_NOT_SET);
    EXPECT_EQ(kvd_lan_getWanDetectMode(h, &v), KVD_NOT_SET);
    EXPECT_EQ(v, -7);

    // Setting interval and mgmt makes only those two readable; holdtime stays unset, so each
    // optional is independent of the others.
    ASSERT_EQ(kvd_lldpd_setInterval(h, 45), 0);
    ASSERT_EQ(kvd_lldpd_setMgmt(h, 1), 0);
    EXPECT_EQ(kvd_lldpd_pgetInterval(h, &v), 0);
    EXPECT_EQ(v, 45);
    EXPECT_EQ(kvd_lldpd_pgetMgmt(h, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(kvd_lldpd_pgetHoldtime(h, &v), KVD_NOT_SET);
}

// An unknown interface name gives -2 from reads and writes, while a boolean query gives 0. A null
// handle or a handle that is not this simulator's gives a negative status and writes nothing.
TEST_F(SimTest, UnknownNamesAndBadHandlesAreRefused)
{
    int v = -7;
    EXPECT_EQ(kvd_eth1x_pgetRole(h, "eth9", &v), -2);
    EXPECT_EQ(kvd_eth1x_setRole(h, "eth9", 2), -2);
    EXPECT_EQ(kvd_eth1x_isMacBypassEnabled(h, "eth9"), 0);
    EXPECT_EQ(kvd_lldpd_psetIfname(h, 1, "eth9", 0), -2);
    EXPECT_EQ(v, -7);

    EXPECT_LT(kvd_eth_pgetNumPorts(nullptr), 0);
    EXPECT_LT(kvd_eth1x_pgetRole(nullptr, "eth0", &v), 0);
    EXPECT_LT(kvd_lldpd_setEnable(reinterpret_cast<KvdHandle>(1), 1), 0);
    EXPECT_EQ(v, -7);
    EXPECT_EQ(sim.state().lldp.enabled, 0);

    // Calls with no instance behind them reach no record.
    EXPECT_EQ(formatted(sim), (std::vector<std::string>{
                                  R"(kvd_eth1x_pgetRole("eth9") = -2)",
                                  R"(kvd_eth1x_setRole("eth9", 2) = -2)",
                                  R"(kvd_eth1x_isMacBypassEnabled("eth9") = 0)",
                                  R"(kvd_lldpd_psetIfname(1, "eth9", 0) = -2)",
                              }));
}

// Profile ID, VLAN awareness, MAC bypass and NAS ID on one port, written and then read back.
TEST_F(SimTest, Dot1xValuesAndTextsRoundTrip)
{
    ASSERT_EQ(kvd_eth1x_psetProfileID(h, "eth2", 7, 0), 0);
    ASSERT_EQ(kvd_eth1x_psetVLANAware(h, "eth2", 1, 0), 0);
    ASSERT_EQ(kvd_eth1x_setMacBypass(h, "eth2", 1), 0);
    ASSERT_EQ(kvd_eth1x_setNASID(h, "eth2", "nas-identifier"), 0);
    EXPECT_EQ(sim.state().ports[2].dot1x.profile_id, 7);
    EXPECT_EQ(kvd_eth1x_isVLANAwareEnabled(h, "eth2"), 1);
    EXPECT_EQ(kvd_eth1x_isMacBypassEnabled(h, "eth2"), 1);

    char buf[8] = "xxxxxxx";
    ASSERT_EQ(kvd_eth1x_pgetNASID(h, "eth2", buf, 4), 0);
    EXPECT_STREQ(buf, "nas");
    EXPECT_EQ(buf[4], 'x'); // nothing past the given size
    // A size of zero cannot hold even the terminator, so the read is refused.
    EXPECT_LT(kvd_eth1x_pgetNASID(h, "eth2", buf, 0), 0);
}

// Each AAA list has three server slots for authentication and three for accounting, and a set call
// replaces all six slots at once. Empty strings and zero ports mark unused slots, and the expected
// model value for such a slot is a default Server.
TEST_F(SimTest, AaaListsReplacedWholeAndCutToTheirFields)
{
    char auth_addr[3][KVD_AAA_ADDR_LEN] = {"10.0.0.1", "10.0.0.2", ""};
    int auth_port[3] = {1812, 1813, 0};
    char auth_secret[3][KVD_AAA_SECRET_LEN] = {"s1", "s\"2", ""};
    char acct_addr[3][KVD_AAA_ADDR_LEN] = {};
    int acct_port[3] = {};
    char acct_secret[3][KVD_AAA_SECRET_LEN] = {};
    // Fields filled to the last byte, with no terminator.
    std::memset(acct_addr[0], 'a', KVD_AAA_ADDR_LEN);
    std::memset(acct_secret[0], 'k', KVD_AAA_SECRET_LEN);
    acct_port[0] = 1646;

    ASSERT_EQ(
        kvd_eth1x_setAAA(h, "eth0", auth_addr, auth_port, auth_secret, acct_addr, acct_port, acct_secret), 0);
    const kvdsim::Dot1x &d = sim.state().ports[0].dot1x;
    EXPECT_EQ(d.auth_servers[1], (kvdsim::Server{"10.0.0.2", 1813, "s\"2"}));
    // The model keeps one byte fewer than the unterminated field: 45 'a's and 64 'k's, where the
    // recorded argument below shows all 46 and 65 bytes.
    EXPECT_EQ(d.acct_servers[0].addr, std::string(45, 'a'));
    EXPECT_EQ(d.acct_servers[0].secret, std::string(64, 'k'));
    EXPECT_EQ(d.acct_servers[2], kvdsim::Server{});

    // The output buffers are left uninitialised, apart from the -7 ports, so every value compared
    // afterwards must have been written by the read.
    char g_auth_addr[3][KVD_AAA_ADDR_LEN];
    int g_auth_port[3] = {-7, -7, -7};
    char g_auth_secret[3][KVD_AAA_SECRET_LEN];
    char g_acct_addr[3][KVD_AAA_ADDR_LEN];
    int g_acct_port[3];
    char g_acct_secret[3][KVD_AAA_SECRET_LEN];
    ASSERT_EQ(kvd_eth1x_pgetAAA(h, "eth0", g_auth_addr, g_auth_port, g_auth_secret, g_acct_addr, g_acct_port,
                                g_acct_secret),
              0);
    EXPECT_STREQ(g_auth_addr[0], "10.0.0.1");
    EXPECT_EQ(g_auth_port[1], 1813);
    EXPECT_STREQ(g_auth_secret[1], "s\"2");
    EXPECT_EQ(std::string(g_acct_addr[0]), std::string(45, 'a'));
    EXPECT_EQ(std::string(g_acct_secret[0]), std::string(64, 'k'));
    EXPECT_EQ(g_acct_port[0], 1646);

    // The record keeps every input argument in C order; the read keeps only the name.
    ASSERT_EQ(sim.trace().size(), 2u);
    // Strings in the record are C-escaped, so the secret s"2 appears as "s\"2". Each unterminated
    // field is shown in full, one character longer than what the model stored.
    EXPECT_EQ(kvdsim::format_call(sim.trace()[0]),
              R"(kvd_eth1x_setAAA("eth0", ["10.0.0.1", "10.0.0.2", ""], [1812, 1813, 0], )"
              R"(["s1", "s\"2", ""], [")" +
                  std::string(46, 'a') + R"(", "", ""], [1646, 0, 0], [")" + std::string(65, 'k') +
                  R"(", "", ""]) = 0)");
    EXPECT_EQ(kvdsim::format_call(sim.trace()[1]), R"(kvd_eth1x_pgetAAA("eth0") = 0)");
}

// Out-pointers are dropped from the record and only inputs stay: names, numbers and buffer sizes,
// such as 256 for the VLAN member buffer. The mesh lookup returns 1, not 0, and the record keeps
// that value.
TEST_F(SimTest, RecordsInputsOnlyWithSizesKept)
{
    int v;
    char buf[256];
    kvd_if_pgetVlanConfig(h, "eth0", &v, &v, &v, buf, 256);
    kvd_eth1x_pgetRole(h, "eth0", &v);
    kvd_eth_getPort2Eth(0, buf);
    kvd_wlan_real_iface(h, "meshu", buf, 16);
    kvd_bsp_getMACBase(buf, 18);
    kvd_eth1x_psetProfileID(h, "eth1", 4, 0);
    // The member string holds a quote, a backslash, a newline and a control byte, which the
    // formatted record shows as \", \\, \n and \x01.
    kvd_if_setVlanConfig(h, "eth1", 0, 1, 10, "q\"\\\n\x01");
    kvd_lldpd_isEnabled(h);
    EXPECT_EQ(formatted(sim), (std::vector<std::string>{
                                  R"(kvd_if_pgetVlanConfig("eth0", 256) = 0)",
                                  R"(kvd_eth1x_pgetRole("eth0") = 0)",
                                  R"(kvd_eth_getPort2Eth(0) = 0)",
                                  R"(kvd_wlan_real_iface("meshu", 16) = 1)",
                                  R"(kvd_bsp_getMACBase(18) = 0)",
                                  R"(kvd_eth1x_psetProfileID("eth1", 4, 0) = 0)",
                                  R"(kvd_if_setVlanConfig("eth1", 0, 1, 10, "q\"\\\n\x01") = 0)",
                                  R"(kvd_lldpd_isEnabled() = 0)",
                              }));
    EXPECT_EQ(sim.trace()[0].args, (std::vector<Arg>{Arg::str("eth0"), Arg::num(256)}));
    EXPECT_EQ(sim.call_count(), 8u);

    // Status helpers are not platform calls.
    is_kvd_error(-1, 0);
    kvd_strerror(-1);
    EXPECT_EQ(sim.call_count(), 8u);

    // With recording off, calls still run, still change state and still count, so the call count
    // reaches 10 while the trace stays at 8.
    sim.set_recording(false);
    kvd_eth1x_pgetRole(h, "eth0", &v);
    kvd_eth1x_setRole(h, "eth0", 3);
    EXPECT_EQ(sim.trace().size(), 8u);
    EXPECT_EQ(sim.call_count(), 10u);
    EXPECT_EQ(sim.state().ports[0].dot1x.role, 3);
}

// A fault that would fire only on the 1000th setRole call is present but is never reached in these
// 50 rounds. The loop makes 4 calls per round, which gives the expected count of 200.
TEST_F(SimTest, UnrecordedCallsAllocateNothing)
{
    sim.set_recording(false);
    sim.add_fault({"kvd_eth1x_setRole", 1000, -1});
    int v = 0;
    char buf[256];
    const long before = g_news.load();
    for (int i = 0; i < 50; ++i) {
        kvd_if_pgetVlanConfig(h, "eth1", &v, &v, &v, buf, sizeof buf);
        kvd_if_setVlanConfig(h, "eth1", 0, 1, i, "1,10-20");
        kvd_eth1x_setRole(h, "eth2", i);
        kvd_eth_getPort2Eth(i % 4, buf);
    }
    EXPECT_EQ(g_news.load() - before, 0);
    EXPECT_EQ(sim.call_count(), 200u);
    EXPECT_TRUE(sim.trace().empty());
}

// A flag of 1 makes KVD_NOT_SET count as success, while a flag of 0 makes it an error. Zero is
// never an error, and every other status, positive or negative, is an error with the text "error
// N".
TEST(SimStatus, ErrorTestAndTexts)
{
    struct Case {
        int status;
        int with_flag;    // is_kvd_error(status, 1)
        int without_flag; // is_kvd_error(status, 0)
        const char *text;
    };
    const Case cases[] = {
        {0, 0, 0, "success"},
        {KVD_NOT_SET, 0, 1, "not set"},
        {-1, 1, 1, "error -1"},
        {-2, 1, 1, "error -2"},
        {2, 1, 1, "error 2"},
        {-1000, 1, 1, "error -1000"},
        {1234567, 1, 1, "error 1234567"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(is_kvd_error(c.status, 1) != 0, c.with_flag != 0);
        EXPECT_EQ(is_kvd_error(c.status, 0) != 0, c.without_flag != 0);
        EXPECT_STREQ(kvd_strerror(c.status), c.text);
    }
    // A common status text stays put whatever is looked up later.
    const char *minus_two = kvd_strerror(-2);
    // A thousand distinct statuses are looked up before the text kept earlier is read again.
    for (int s = -100000; s < -99000; ++s)
        kvd_strerror(s);
    EXPECT_STREQ(minus_two, "error -2");
}

// A fault holds a function name, the call number at which it fires and the status to return. Here
// setRole call 1 succeeds, setGuestVID is not counted, and setRole call 2 returns -5 without
// touching eth1. Call 3 succeeds again. The faulted call is still recorded with -5 and counted,
// which makes 4 calls.
TEST_F(SimTest, FaultOnTheNthCallOfAFunction)
{
    sim.add_fault({"kvd_eth1x_setRole", 2, -5});
    EXPECT_EQ(kvd_eth1x_setRole(h, "eth0", 1), 0);
    EXPECT_EQ(kvd_eth1x_setGuestVID(h, "eth0", 9), 0); // other functions do not count
    EXPECT_EQ(kvd_eth1x_setRole(h, "eth1", 2), -5);
    EXPECT_EQ(kvd_eth1x_setRole(h, "eth2", 3), 0); // fires once
    EXPECT_EQ(sim.state().ports[0].dot1x.role, 1);
    EXPECT_EQ(sim.state().ports[1].dot1x.role, 0); // unchanged by the faulted call
    EXPECT_EQ(sim.state().ports[2].dot1x.role, 3);
    EXPECT_EQ(formatted(sim)[2], R"(kvd_eth1x_setRole("eth1", 2) = -5)");
    EXPECT_EQ(sim.call_count(), 4u);

    // Counting starts when the fault is added.
    sim.add_fault({"kvd_eth1x_setRole", 1, -6});
    EXPECT_EQ(kvd_eth1x_setRole(h, "eth3", 1), -6);
    // The second identical fault is removed by clear_faults before it can fire, so the next
    // setRole succeeds.
    sim.add_fault({"kvd_eth1x_setRole", 1, -6});
    sim.clear_faults();
    EXPECT_EQ(kvd_eth1x_setRole(h, "eth3", 1), 0);
}

TEST_F(SimTest, FaultOnAnyFunctionLeavesOutValuesAlone)
{
    // "*" matches any function, so the third call overall, the port-name lookup, is the one
    // faulted. Because the injected status is 0, the call reports success but does not write its
    // buffer.
    sim.add_fault({"*", 3, 0});
    int v = -7;
    char name[KVD_IFNAME_LEN] = "untouched";
    EXPECT_EQ(kvd_eth1x_pgetRole(h, "eth0", &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(kvd_eth_pgetNumPorts(h), 4);
    EXPECT_EQ(kvd_eth_getPort2Eth(0, name), 0); // third call of any kind: success, nothing written
    EXPECT_STREQ(name, "untouched");

    sim.add_fault({"*", 1, 7});
    EXPECT_EQ(kvd_eth1x_isMacBypassEnabled(h, "eth0"), 7); // a value-returning read gives the value
    sim.add_fault({"*", 1, -9});
    // The null output pointers pass because the faulted read returns -9 without writing through
    // them, and the state stays at factory values.
    EXPECT_EQ(kvd_eth1x_pgetAAA(h, "eth0", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -9);
    EXPECT_EQ(formatted(sim).back(), R"(kvd_eth1x_pgetAAA("eth0") = -9)");
    EXPECT_EQ(sim.state(), ApState::factory(4));
}

// Two simulators with 2 and 6 ports run on separate threads, each thread bound to its own
// simulator. Each of the 200 rounds makes four calls, and the final MAC read adds one more: 200 ×
// 4 + 1 = 801. The last port is n - 1, which gives eth1 and eth5.
TEST(SimThreads, EachThreadReachesItsOwnInstance)
{
    ApState small = ApState::factory(2);
    small.base_mac = "02:00:00:00:00:02";
    ApState big = ApState::factory(6);
    big.base_mac = "06:00:00:00:00:06";
    Simulator a(small);
    Simulator b(big);

    auto work = [](Simulator *sim, std::string *mac, std::string *last) {
        ThreadBinding bind(*sim);
        for (int round = 0; round < 200; ++round) {
            const int n = kvd_eth_pgetNumPorts(sim->handle());
            char name[KVD_IFNAME_LEN];
            // On any failure the worker returns early, leaving the strings empty, so the
            // expectations below report the failure.
            if (kvd_eth_getPort2Eth(n - 1, name) != 0 || kvd_if_isNameEth(name) == 0)
                return;
            kvd_dnscache_psetEnable(sim->handle(), name, 1);
            *last = name;
        }
        char buf[18];
        if (kvd_bsp_getMACBase(buf, sizeof buf) == 0)
            *mac = buf;
    };
    std::string mac_a, mac_b, last_a, last_b;
    std::thread ta(work, &a, &mac_a, &last_a);
    std::thread tb(work, &b, &mac_b, &last_b);
    ta.join();
    tb.join();

    EXPECT_EQ(last_a, "eth1");
    EXPECT_EQ(last_b, "eth5");
    EXPECT_EQ(mac_a, "02:00:00:00:00:02");
    EXPECT_EQ(mac_b, "06:00:00:00:00:06");
    EXPECT_EQ(a.call_count(), 801u);
    EXPECT_EQ(b.call_count(), 801u);
    EXPECT_EQ(a.state().ports[1].dnscache, 1);
    EXPECT_EQ(b.state().ports[5].dnscache, 1);
    // The bindings made inside the workers do not reach the main thread, which has no simulator
    // bound.
    EXPECT_EQ(kvdsim::thread_simulator(), nullptr);
}

// Replaying every recorded call, including the refused eth9 lookup and the mesh DNS-cache write,
// on a second factory simulator must reproduce each status and the final state.
TEST_F(SimTest, ReplayRepeatsCallsOnAnotherInstance)
{
    char addr[3][KVD_AAA_ADDR_LEN] = {"192.0.2.1", "", ""};
    int port[3] = {1812, 0, 0};
    char secret[3][KVD_AAA_SECRET_LEN] = {"k", "", ""};
    char name[KVD_IFNAME_LEN];
    char buf[256];
    int v;
    kvd_eth_getPort2Eth(1, name);
    kvd_if_setVlanConfig(h, "eth1", 1, 2, 30, "30,40");
    kvd_eth1x_setAAA(h, "eth2", addr, port, secret, addr, port, secret);
    kvd_lldpd_psetIfname(h, 1, "eth3", 0);
    kvd_eth1x_psetEAPIdentity(h, "eth0", "user");
    kvd_eth1x_pgetEAPIdentity(h, "eth0", buf, 256);
    kvd_if_pgetVirtualAttachedBridge(h, "eth9", &v);
    kvd_dnscache_psetEnable(h, "wlan2", 1);

    Simulator other(ApState::factory(4));
    other.set_recording(false);
    // The port-name lookup takes no handle, so replaying it on other relies on the thread binding,
    // and the original binding must be back afterwards.
    for (const Call &c : sim.trace())
        EXPECT_EQ(other.replay(c), c.ret) << kvdsim::format_call(c);
    EXPECT_EQ(other.state(), sim.state());
    EXPECT_EQ(other.call_count(), sim.trace().size());
    EXPECT_EQ(kvdsim::thread_simulator(), &sim); // the binding is given back

    // A function name outside the catalogue, or an argument list that does not fit the function,
    // throws std::invalid_argument.
    EXPECT_THROW(other.replay(Call{"kvd_nothing", {}, 0}), std::invalid_argument);
    EXPECT_THROW(other.replay(Call{"kvd_eth1x_setRole", {Arg::num(1)}, 0}), std::invalid_argument);
}

// "meshu" resolves to the mesh interface, wlan2, and returns nonzero. Any other name returns 0 and
// leaves the buffer untouched. DNS-cache writes for wlan2 land on the mesh entry, and an unknown
// wlan name gives -2.
TEST_F(SimTest, DnsCacheAndMeshInterface)
{
    char buf[KVD_IFNAME_LEN] = "untouched";
    EXPECT_EQ(kvd_wlan_real_iface(h, "wlan0", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "untouched");
    ASSERT_NE(kvd_wlan_real_iface(h, "meshu", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "wlan2");

    EXPECT_EQ(kvd_dnscache_isEnabled(h, "wlan2"), 0);
    ASSERT_EQ(kvd_dnscache_psetEnable(h, "wlan2", 1), 0);
    ASSERT_EQ(kvd_dnscache_psetEnable(h, "eth1", 1), 0);
    EXPECT_EQ(kvd_dnscache_isEnabled(h, "wlan2"), 1);
    EXPECT_EQ(sim.state().mesh.dnscache, 1);
    EXPECT_EQ(sim.state().ports[1].dnscache, 1);
    EXPECT_EQ(kvd_dnscache_psetEnable(h, "wlan7", 1), -2);

    // With the mesh interface emptied, "meshu" resolves to nothing. An empty name is still refused
    // rather than matched against the empty mesh interface.
    sim.state().mesh.iface = "";
    std::strcpy(buf, "untouched");
    EXPECT_EQ(kvd_wlan_real_iface(h, "meshu", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(kvd_dnscache_psetEnable(h, "", 1), -2);
}

// The catalogue lists 48 functions. is_write accepts the set calls and rejects the get, is and
// mesh-lookup reads.
TEST(SimCatalogue, NamesAndWrites)
{
    const auto &names = kvdsim::function_names();
    EXPECT_EQ(names.size(), 48u);
    for (const char *fn : {"kvd_eth_setPortState", "kvd_eth1x_psetProfileID", "kvd_lldpd_psetIfname",
                           "kvd_eth1x_setAAA", "kvd_dnscache_psetEnable"}) {
        EXPECT_TRUE(kvdsim::is_write(fn)) << fn;
        EXPECT_NE(std::find(names.begin(), names.end(), fn), names.end()) << fn;
    }
    for (const char *fn : {"kvd_eth1x_pgetNASID", "kvd_bsp_getMACBase", "kvd_lldpd_isEnabled",
                           "kvd_wlan_real_iface", "kvd_lan_getWanDetectMode"}) {
        EXPECT_FALSE(kvdsim::is_write(fn)) << fn;
        EXPECT_NE(std::find(names.begin(), names.end(), fn), names.end()) << fn;
    }
}

} // namespace
