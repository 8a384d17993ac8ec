// A port's RADIUS servers through the plug-in's entry: from AAA profiles,
// from the local proxy, per role; the whole-list write only on a
// difference; the exported filler tables; and the failures.
#include <array>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "eth_harness.h"

namespace {

using ethtest::ApplyResult;
using kvdsim::Server;
using Servers = std::array<Server, KVD_AAA_SERVERS>;

// Replaces one entry of an exported filler table for the life of the guard.
class FillerOverride {
public:
    // Looks up the plug-in's exported table by symbol name and swaps entry `index` for `f`, saving
    // the old entry. If the symbol is missing, it records a non-fatal failure and changes nothing.
    // The caller must pass an index within the table.
    FillerOverride(const char *table, int index, EthServerFiller f)
    {
        auto *t = static_cast<EthServerFiller *>(ethtest::plugin().symbol(table));
        EXPECT_NE(t, nullptr) << table;
        if (t == nullptr)
            return;
        entry_ = &t[index];
        saved_ = *entry_;
        *entry_ = f;
    }
    // Puts the saved filler back, so later tests and later runs in the same test use the plug-in's
    // own entry again.
    ~FillerOverride()
    {
        if (entry_)
            *entry_ = saved_;
    }
    // A copy would restore the same entry twice.
    FillerOverride(const FillerOverride &) = delete;
    FillerOverride &operator=(const FillerOverride &) = delete;

private:
    EthServerFiller *entry_ = nullptr;
    EthServerFiller saved_ = nullptr;
};

// Role 3 is configured and already seeded on the platform with profile id 7, so `changed` and the
// writes reflect only the server lists.
class RadiusTest : public ethtest::EthTest {
protected:
    void SetUp() override
    {
        prof = &cfg.profile(0, 7);
        prof->has_auth_role = 1;
        prof->auth_role = 3;
        cfg.port(0, 7);
        // Role and profile id already right: servers are the point here.
        eth0().role = 3;
        eth0().profile_id = 7;
    }

    kvdsim::Dot1x &eth0() { return sim.state().ports[0].dot1x; }

    // Sets the presence flag so the plug-in reads the authenticator block, and returns it for
    // editing.
    Authenticator &authn()
    {
        prof->has_authenticator = 1;
        return prof->authenticator;
    }

    // "radA": addr_type 2, so the alternative addresses count.
    void aaa_a(int index = 1)
    {
        // The second server's third field is 0. Its port of 1999 comes out as port 0 on the
        // platform (see `ServersFromAaaProfilesAreWrittenAsOneWholeList`).
        AaaProfile &a = cfg.aaa(index, "radA");
        a.addr_type = 2;
        a.servers[0] = {cfg.str("192.0.2.1"), cfg.str("2001:db8::1"), 1, 1812, cfg.str("s0")};
        a.servers[1] = {cfg.str("192.0.2.2"), cfg.str("2001:db8::2"), 0, 1999, cfg.str("s1")};
    }

    // "radB": plain addresses, a secondary server without anything.
    void aaa_b(int index = 2)
    {
        AaaProfile &b = cfg.aaa(index, "radB");
        b.addr_type = 1;
        b.servers[0] = {cfg.str("198.51.100.7"), cfg.str("2001:db8::7"), 1, 1813, cfg.str("t0")};
    }

    EthProfile *prof = nullptr;
};

// Kept as a `std::string` so expectations can compare with it and the log can be searched for it.
const std::string kProxySecret = ETH_PROXY_SECRET;

// "other" sits at index 0, so the lookup must find radA and radB by profile id at indexes 1 and 2.
// One `setAAA` call carries both three-slot lists, authentication first, with empty strings and
// port 0 in unused slots.
TEST_F(RadiusTest, ServersFromAaaProfilesAreWrittenAsOneWholeList)
{
    cfg.aaa(0, "other");
    aaa_a();
    aaa_b();
    authn().auth_profile_id = cfg.str("radA");
    authn().acct_profile_id = cfg.str("radB");

    const ApplyResult r = apply();

    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(ethtest::calls_of(r, "kvd_eth1x_setAAA"),
              (std::vector<std::string>{
                  R"(kvd_eth1x_setAAA("eth0", ["2001:db8::1", "2001:db8::2", ""], [1812, 0, 0], )"
                  R"(["s0", "s1", ""], ["198.51.100.7", "", ""], [1813, 0, 0], ["t0", "", ""]) = 0)"}));
    EXPECT_EQ(eth0().auth_servers,
              (Servers{Server{"2001:db8::1", 1812, "s0"}, Server{"2001:db8::2", 0, "s1"}, Server{}}));
    EXPECT_EQ(eth0().acct_servers, (Servers{Server{"198.51.100.7", 1813, "t0"}, Server{}, Server{}}));

    const ApplyResult again = apply();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.changed, 0u);
    EXPECT_EQ(ethtest::calls_of(again, "kvd_eth1x_pgetAAA").size(), 1u);
    EXPECT_TRUE(ethtest::calls_of(again, "kvd_eth1x_setAAA").empty());
}

// The address is cut to 45 characters and the secret to 64. Because the cut values are what the
// platform stores, the second run compares equal and writes nothing.
TEST_F(RadiusTest, LongAddressAndSecretAreCutAndThenCompareEqual)
{
    const std::string addr(60, 'a');
    const std::string secret(80, 's');
    AaaProfile &p = cfg.aaa(0, "long");
    p.servers[0] = {cfg.str(addr), nullptr, 1, 1812, cfg.str(secret)};
    authn().auth_profile_id = cfg.str("long");

    const ApplyResult r = apply();

    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(eth0().auth_servers[0], (Server{addr.substr(0, 45), 1812, secret.substr(0, 64)}));

    const ApplyResult again = apply();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.changed, 0u);
    EXPECT_TRUE(ethtest::calls_of(again, "kvd_eth1x_setAAA").empty());
}

TEST_F(RadiusTest, ProxyServesPrimaryOnLoopbackAndClearsSecondary)
{
    authn().has_auth_proxy = 1;
    authn().auth_proxy = 1;
    authn().auth_profile_id = cfg.str("not-an-aaa-profile"); // need not exist
    authn().has_acct_proxy = 1;
    authn().acct_proxy = 1;
    authn().acct_profile_id = cfg.str("radB");
    eth0().auth_servers[1] = {"192.0.2.50", 1812, "old"};
    eth0().acct_servers[1] = {"192.0.2.51", 1813, "old"};

    const ApplyResult r = apply();

    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(eth0().auth_servers, (Servers{Server{"127.0.0.1", 1812, kProxySecret}, Server{}, Server{}}));
    EXPECT_EQ(eth0().acct_servers, (Servers{Server{"127.0.0.1", 1813, kProxySecret}, Server{}, Server{}}));
    // The shared secret never reaches the log.
    for (const agent::LogLine &l : r.log)
        EXPECT_EQ(l.text.find(kProxySecret), std::string::npos) << l.text;
}

struct NoIdCase {
    const char *name;
    const char *id; // null: absent
};

void PrintTo(const NoIdCase &c, std::ostream *os) { *os << c.name; }

class ProxyWithoutProfileIdTest : public RadiusTest, public ::testing::WithParamInterface<NoIdCase> {};

// An absent or empty profile id under the proxy gives no authentication server and clears the
// seeded one. Accounting still comes from radB, all in one write.
TEST_P(ProxyWithoutProfileIdTest, FillsNoServerAndClearsThePlatformsOnes)
{
    aaa_b();
    authn().has_auth_proxy = 1;
    authn().auth_proxy = 1;
    authn().auth_profile_id = GetParam().id ? cfg.str(GetParam().id) : nullptr;
    authn().acct_profile_id = cfg.str("radB");
    eth0().auth_servers[0] = {"192.0.2.50", 1812, "old"};

    const ApplyResult r = apply();

    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(eth0().auth_servers, Servers{});
    EXPECT_EQ(eth0().acct_servers[0], (Server{"198.51.100.7", 1813, "t0"}));
    EXPECT_EQ(ethtest::calls_of(r, "kvd_eth1x_setAAA").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ids, ProxyWithoutProfileIdTest,
                         ::testing::Values(NoIdCase{"Absent", nullptr}, NoIdCase{"Empty", ""}),
                         [](const ::testing::TestParamInfo<NoIdCase> &i) {
                             return std::string(i.param.name);
                         });

// The unknown "nope" stops the run with -1 before the AAA read and the role write. The platform
// role 2, differing from the configured 3, shows the role step comes later. The dvlan option
// written earlier stays, and port 1 is never reached.
TEST_F(RadiusTest, UnknownAaaProfileEndsTheRunBeforeAnyServerOrRole)
{
    aaa_a();
    authn().acct_profile_id = cfg.str("radA");
    authn().auth_profile_id = cfg.str("nope");
    prof->has_dvlan = 1;
    prof->dvlan = 1;
    eth0().role = 2;
    cfg.port(1, 7);

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(ethtest::log_lines(r, agent::Level::Warn),
              (std::vector<std::string>{
                  "E handle_nonproxy_server_info:# Can't find aaa gpb index by profile id: [nope]. [eth]",
                  "E apcfg_eth_set_eth_cfg:# Call apcfg_eth_get_auth_acct_svr error. [-1][eth0]. [eth]",
              }));
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_eth1x_pgetAAA").empty());
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_eth1x_setAAA").empty());
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_eth1x_setRole").empty());
    EXPECT_EQ(eth0().role, 2);
    EXPECT_EQ(eth0().vlan_aware, 1); // options before the servers stay written
    EXPECT_EQ(sim.state().ports[1].dot1x, kvdsim::Dot1x{});
}

// Role 4 takes accounting servers only from `supplicant_acct` and ignores both authenticator ids,
// so the seeded authentication server is cleared.
TEST_F(RadiusTest, Role4TakesAccountingFromSupplicantAcctAndClearsAuthentication)
{
    aaa_a();
    aaa_b();
    prof->auth_role = 4;
    eth0().role = 4;
    authn().auth_profile_id = cfg.str("radA"); // not looked at for role 4
    authn().acct_profile_id = cfg.str("radA");
    prof->has_supplicant_acct = 1;
    prof->supplicant_acct.acct_profile_id = cfg.str("radB");
    eth0().auth_servers[0] = {"192.0.2.50", 1812, "old"};

    const ApplyResult r = apply();

    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(eth0().auth_servers, Servers{});
    EXPECT_EQ(eth0().acct_servers, (Servers{Server{"198.51.100.7", 1813, "t0"}, Server{}, Server{}}));
}

// Under role 4 the proxy entry uses the accounting port 1813 on loopback.
TEST_F(RadiusTest, Role4WithProxyUsesTheAccountingPort)
{
    prof->auth_role = 4;
    eth0().role = 4;
    prof->has_supplicant_acct = 1;
    prof->supplicant_acct.has_acct_proxy = 1;
    prof->supplicant_acct.acct_proxy = 1;
    prof->supplicant_acct.acct_profile_id = cfg.str("x");

    const ApplyResult r = apply();

    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(eth0().auth_servers, Servers{});
    EXPECT_EQ(eth0().acct_servers, (Servers{Server{"127.0.0.1", 1813, kProxySecret}, Server{}, Server{}}));
}

struct ClearCase {
    const char *name;
    int role;
    bool authenticator;
};

void PrintTo(const ClearCase &c, std::ostream *os) { *os << c.name; }

class ServersClearedTest : public RadiusTest, public ::testing::WithParamInterface<ClearCase> {};

// Roles 2 and 3 without an authenticator, and role 9 even with one, want no servers. A single
// write clears both seeded lists.
TEST_P(ServersClearedTest, NoDesiredServersClearTheListWithOneWrite)
{
    aaa_a();
    prof->auth_role = GetParam().role;
    eth0().role = GetParam().role;
    if (GetParam().authenticator) {
        authn().auth_profile_id = cfg.str("radA");
        authn().acct_profile_id = cfg.str("radA");
    }
    eth0().auth_servers[2] = {"192.0.2.50", 1812, "old"};
    eth0().acct_servers[0] = {"192.0.2.51", 1813, "old"};

    const ApplyResult r = apply();

    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(ethtest::calls_of(r, "kvd_eth1x_setAAA").size(), 1u);
    EXPECT_EQ(eth0().auth_servers, Servers{});
    EXPECT_EQ(eth0().acct_servers, Servers{});
}

INSTANTIATE_TEST_SUITE_P(Roles, ServersClearedTest,
                         ::testing::Values(ClearCase{"Role2NoAuthenticator", 2, false},
                                           ClearCase{"Role3NoAuthenticator", 3, false},
                                           ClearCase{"Role9HasNoGetter", 9, true}),
                         [](const ::testing::TestParamInfo<ClearCase> &i) {
                             return std::string(i.param.name);
                         });

// The platform already holds radB's server, so the one read finds an equal list. Nothing is
// written and `changed` stays 0.
TEST_F(RadiusTest, EqualListCausesNoWrite)
{
    aaa_b();
    authn().acct_profile_id = cfg.str("radB");
    eth0().acct_servers[0] = {"198.51.100.7", 1813, "t0"};

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 0u);
    EXPECT_EQ(ethtest::calls_of(r, "kvd_eth1x_pgetAAA"),
              (std::vector<std::string>{R"(kvd_eth1x_pgetAAA("eth0") = 0)"}));
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_eth1x_setAAA").empty());
}

// ---- the exported filler tables ------------------------------------------

std::vector<std::string> g_filled;

// Records the slot and profile id and leaves the slot unfilled, so the test sees only the call
// order.
int record_auth(const ConfigRoot *, ServerInfo *, int slot, const char *id)
{
    g_filled.push_back("auth " + std::to_string(slot) + " " + id);
    return 0;
}

int record_acct(const ConfigRoot *, ServerInfo *, int slot, const char *id)
{
    g_filled.push_back("acct " + std::to_string(slot) + " " + id);
    return 0;
}

struct OrderCase {
    const char *name;
    int role;
    bool proxy;
    std::vector<std::string> filled;
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class CollectionOrderTest : public RadiusTest, public ::testing::WithParamInterface<OrderCase> {};

// Slots 0 and 1 of both tables are replaced. Each slot runs accounting before authentication. Role
// 2 with the proxy still calls the authentication entries with "A", so the proxy choice is not
// made before the table. Role 4 uses only accounting with "S", and roles 1 and 5 use none.
TEST_P(CollectionOrderTest, FillersRunPerSlotAccountingFirst)
{
    const OrderCase &c = GetParam();
    FillerOverride a0("eth_auth_server_table", 0, record_auth);
    FillerOverride a1("eth_auth_server_table", 1, record_auth);
    FillerOverride c0("eth_acct_server_table", 0, record_acct);
    FillerOverride c1("eth_acct_server_table", 1, record_acct);
    // `g_filled` is a global, so it is cleared here in case an earlier test left entries in it.
    g_filled.clear();
    prof->auth_role = c.role;
    eth0().role = c.role;
    authn().auth_profile_id = cfg.str("A");
    authn().acct_profile_id = cfg.str("B");
    authn().has_auth_proxy = c.proxy;
    authn().auth_proxy = c.proxy;
    prof->has_supplicant_acct = 1;
    prof->supplicant_acct.acct_profile_id = cfg.str("S");

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(g_filled, c.filled);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, CollectionOrderTest,
    ::testing::Values(OrderCase{"Role3", 3, false, {"acct 0 B", "auth 0 A", "acct 1 B", "auth 1 A"}},
                      OrderCase{"Role2Proxy", 2, true, {"acct 0 B", "auth 0 A", "acct 1 B", "auth 1 A"}},
                      OrderCase{"Role4", 4, false, {"acct 0 S", "acct 1 S"}},
                      OrderCase{"Role5", 5, false, {}}, OrderCase{"Role1", 1, false, {}}),
    [](const ::testing::TestParamInfo<OrderCase> &i) { return std::string(i.param.name); });

int fill_test_server(const ConfigRoot *, ServerInfo *slots, int slot, const char *)
{
    std::snprintf(slots[slot].addr, sizeof slots[slot].addr, "203.0.113.%d", slot + 1);
    slots[slot].port = 1645;
    std::snprintf(slots[slot].secret, sizeof slots[slot].secret, "k%d", slot);
    return 0;
}

// The override lasts only for the inner block. The run after it gets radA's servers again, which
// shows the table entry is read on each run rather than kept.
TEST_F(RadiusTest, ExportedTableIsConsultedAtEachCall)
{
    aaa_a();
    authn().auth_profile_id = cfg.str("radA");
    {
        FillerOverride over("eth_auth_server_table", 0, fill_test_server);
        const ApplyResult r = apply();
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(eth0().auth_servers,
                  (Servers{Server{"203.0.113.1", 1645, "k0"}, Server{"203.0.113.2", 1645, "k1"}, Server{}}));
    }
    // Restored: the AAA profile's servers come back.
    const ApplyResult r = apply();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(eth0().auth_servers,
              (Servers{Server{"2001:db8::1", 1812, "s0"}, Server{"2001:db8::2", 0, "s1"}, Server{}}));
}

int fail_77(const ConfigRoot *, ServerInfo *, int, const char *) { return 77; }

// The proxy filler for accounting slot 0 succeeds, and the override on slot 1 returns 77. The run
// status is that 77 unchanged, logged by the caller. The AAA read and the role write (2 against
// the configured 3) never happen.
TEST_F(RadiusTest, FillerFailureCodeIsPassedOn)
{
    FillerOverride over("eth_acct_server_table", 1, fail_77);
    eth0().role = 2;
    authn().has_acct_proxy = 1;
    authn().acct_proxy = 1;
    authn().acct_profile_id = cfg.str("x");

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 77);
    EXPECT_EQ(ethtest::log_lines(r, agent::Level::Warn),
              (std::vector<std::string>{
                  "E apcfg_eth_set_eth_cfg:# Call apcfg_eth_get_auth_acct_svr error. [77][eth0]. [eth]"}));
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_eth1x_pgetAAA").empty());
    EXPECT_EQ(eth0().role, 2);
}

struct AaaFailCase {
    const char *name;
    const char *fn;
};

void PrintTo(const AaaFailCase &c, std::ostream *os) { *os << c.name; }

class AaaCallFailureTest : public RadiusTest, public ::testing::WithParamInterface<AaaFailCase> {};

// A -5 from the AAA read or write ends the run with -1 and logs an inner -2. The accounting list
// stays empty, the role is not written, and `changed` is 0.
TEST_P(AaaCallFailureTest, EndsTheRunWithMinusOneAndTwoLines)
{
    aaa_b();
    authn().acct_profile_id = cfg.str("radB");
    eth0().role = 2;
    sim.add_fault({GetParam().fn, 1, -5});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(ethtest::log_lines(r, agent::Level::Warn),
              (std::vector<std::string>{
                  "E apcfg_eth_setup_eth_radius:# ret:[-5]/[error -5] ifname:[eth0]",
                  "E apcfg_eth_set_eth_cfg:# Failed to call apcfg_eth_setup_eth_radius.[-2]. [eth]",
              }));
    EXPECT_EQ(eth0().acct_servers, Servers{});
    EXPECT_EQ(eth0().role, 2);
    EXPECT_TRUE(ethtest::calls_of(r, "kvd_eth1x_setRole").empty());
    EXPECT_EQ(r.changed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Calls, AaaCallFailureTest,
                         ::testing::Values(AaaFailCase{"Read", "kvd_eth1x_pgetAAA"},
                                           AaaFailCase{"Write", "kvd_eth1x_setAAA"}),
                         [](const ::testing::TestParamInfo<AaaFailCase> &i) {
                             return std::string(i.param.name);
                         });

// KVD_NOT_SET from the AAA read counts as an empty current list, so radB's server is still written
// and the run succeeds.
TEST_F(RadiusTest, ReadReportingNotSetIsNoFailure)
{
    aaa_b();
    authn().acct_profile_id = cfg.str("radB");
    sim.add_fault({"kvd_eth1x_pgetAAA", 1, KVD_NOT_SET});

    const ApplyResult r = apply();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(eth0().acct_servers[0], (Server{"198.51.100.7", 1813, "t0"}));
}

} // namespace
