// The authorizer's reconcile against a bridge port held in memory, whose
// requests fail on demand: what the port lets through afterwards.
#include "port_authorizer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using portaccess::Mac;
using portauth::Mode;
using portauth::PortAuthorizer;

// Locally administered test MACs. kMallory never enters any table and checks whether strangers
// pass; kLearned only ever appears as a learned entry.
const Mac kAlice{2, 0, 0, 0, 0, 1};
const Mac kBob{2, 0, 0, 0, 0, 2};
const Mac kMallory{2, 0, 0, 0, 0, 6};
const Mac kLearned{2, 0, 0, 0, 0, 9};

// A bridge port as the kernel keeps it: the lock, and entries that are
// static (authorized) or learned.
class FakePort : public portauth::BridgeTable {
public:
    bool is_locked = true;
    std::map<Mac, bool> entries; // mac -> static
    // One failure budget is shared by all sticky MACs and by both remove_client and forget_all.
    // The default of 1000 does not run out within a test.
    std::set<Mac> sticky;        // removing these fails this often
    int sticky_failures = 1000;
    // Only locking fails; unlocking still works.
    bool lock_fails = false;
    bool reads_fail = false;

    const std::string &ifname() const override { return name_; }
    std::string set_locked(bool locked) override
    {
        if (lock_fails && locked)
            return "lock refused";
        is_locked = locked;
        return {};
    }
    std::optional<bool> locked() override { return is_locked; }
    // Always succeeds and makes the entry static, even over a learned one.
    std::string add_client(const Mac &mac) override
    {
        entries[mac] = true;
        return {};
    }
    std::string remove_client(const Mac &mac) override
    {
        if (sticky.contains(mac) && sticky_failures > 0) {
            --sticky_failures;
            return "remove refused";
        }
        entries.erase(mac);
        return {};
    }
    // Keeps each sticky entry while the budget lasts, spending one failure on it, and erases the
    // rest. It reports a refusal if any happened.
    std::string forget_all() override
    {
        std::string err;
        for (auto it = entries.begin(); it != entries.end();) {
            if (sticky.contains(it->first) && sticky_failures > 0) {
                --sticky_failures;
                err = "remove refused";
                ++it;
            } else {
                it = entries.erase(it);
            }
        }
        return err;
    }
    // Both kinds of read fail while reads_fail is set.
    std::optional<std::vector<Mac>> read_entries(bool static_only) override
    {
        if (reads_fail)
            return std::nullopt;
        std::vector<Mac> out;
        for (const auto &[mac, is_static] : entries) {
            if (is_static || !static_only)
                out.push_back(mac);
        }
        return out;
    }

    // Whose frames the bridge forwards from this port.
    bool passes(const Mac &mac) const { return !is_locked || entries.contains(mac); }
    std::set<Mac> statics() const
    {
        std::set<Mac> out;
        for (const auto &[mac, is_static] : entries) {
            if (is_static)
                out.insert(mac);
        }
        return out;
    }

private:
    std::string name_ = "eth1";
};

// locked and entries set up the port before the pass, and wanted is hostapd's list. pass, blocked
// and locked_after are checked after the pass.
struct Case {
    const char *name;
    Mode mode;
    // Before: the port's state.
    bool locked;
    std::map<Mac, bool> entries;
    // hostapd's authorized stations.
    std::set<Mac> wanted;
    // After: who passes, who does not, and the port's lock.
    std::set<Mac> pass;
    std::set<Mac> blocked;
    bool locked_after;
};

class Reconcile : public testing::TestWithParam<Case> {};

// A second pass with zero corrections shows that the first pass left nothing for events to fix.
TEST_P(Reconcile, TheBridgeEndsEqualToHostapdsStations)
{
    const Case &c = GetParam();
    FakePort port;
    port.is_locked = c.locked;
    port.entries = c.entries;
    PortAuthorizer auth(port, c.mode, nullptr);
    EXPECT_EQ(auth.reconcile(c.wanted), "");
    for (const Mac &m : c.pass)
        EXPECT_TRUE(port.passes(m)) << portaccess::mac_text(m);
    for (const Mac &m : c.blocked)
        EXPECT_FALSE(port.passes(m)) << portaccess::mac_text(m);
    EXPECT_EQ(port.is_locked, c.locked_after);
    EXPECT_EQ(auth.authorized(), c.wanted);
    // A second pass finds nothing to correct.
    EXPECT_EQ(auth.reconcile(c.wanted), "");
    EXPECT_EQ(auth.corrections(), 0U);
}

// In port_found_unlocked, ensure_locked locks the port again and kAlice's static entry stays, so
// kAlice passes and kMallory does not. In multi_host_missed_last_disconnect, the port is locked
// and the learned entry is removed along with kAlice's.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reconcile,
    testing::Values(Case{"missed_connect", Mode::kPerClient, true, {}, {kAlice}, {kAlice}, {kBob}, true},
                    Case{"missed_disconnect",
                         Mode::kPerClient,
                         true,
                         {{kAlice, true}, {kBob, true}},
                         {kBob},
                         {kBob},
                         {kAlice},
                         true},
                    Case{"learned_entry_on_a_locked_port",
                         Mode::kPerClient,
                         true,
                         {{kLearned, false}},
                         {},
                         {},
                         {kLearned},
                         true},
                    Case{"port_found_unlocked",
                         Mode::kPerClient,
                         false,
                         {{kAlice, true}},
                         {kAlice},
                         {kAlice},
                         {kMallory},
                         true},
                    Case{"multi_host_opens_for_the_segment",
                         Mode::kMultiHost,
                         true,
                         {},
                         {kAlice},
                         {kAlice, kMallory},
                         {},
                         false},
                    Case{"multi_host_missed_last_disconnect",
                         Mode::kMultiHost,
                         false,
                         {{kAlice, true}, {kLearned, false}},
                         {},
                         {},
                         {kAlice, kLearned, kMallory},
                         true}),
    [](const testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

// Alice's removal fails all three attempts, so reconcile closes the port. forget_all then erases
// Bob but keeps Alice, so the message also reports the failed close. Bob's entry existed before,
// yet he stays out until the second pass adds him again.
TEST(Reconcile, AnEntryThatCannotBeRemovedClosesThePortAsAWhole)
{
    FakePort port;
    port.entries = {{kAlice, true}, {kBob, true}};
    port.sticky = {kAlice};
    PortAuthorizer auth(port, Mode::kPerClient, nullptr);
    const std::string err = auth.reconcile({kBob});
    EXPECT_NE(err.find("remove refused"), std::string::npos) << err;
    // Alice stays in the table (the kernel refuses), but the port is
    // locked and Bob, authorized, is out until the next pass succeeds.
    EXPECT_TRUE(port.is_locked);
    EXPECT_FALSE(port.passes(kBob));
    EXPECT_TRUE(auth.authorized().empty());

    port.sticky.clear();
    EXPECT_EQ(auth.reconcile({kBob}), "");
    EXPECT_TRUE(port.passes(kBob));
    EXPECT_FALSE(port.passes(kAlice));
}

// With a budget of one failure, the second attempt inside retried succeeds, so no close happens.
TEST(Reconcile, ARemovalThatFailsOnceIsRetriedAndNothingElseCloses)
{
    FakePort port;
    port.entries = {{kAlice, true}, {kBob, true}};
    port.sticky = {kAlice};
    port.sticky_failures = 1;
    PortAuthorizer auth(port, Mode::kPerClient, nullptr);
    EXPECT_EQ(auth.reconcile({kBob}), "");
    EXPECT_FALSE(port.passes(kAlice));
    EXPECT_TRUE(port.passes(kBob));
}

// The first pass unlocks the port for kAlice. With reads failing, the second pass cannot read the
// statics, and close_port's flush check cannot read either. Even so, the port ends locked and
// empty.
TEST(Reconcile, AnUnreadableTableClosesThePort)
{
    FakePort port;
    port.entries = {{kAlice, true}};
    PortAuthorizer auth(port, Mode::kMultiHost, nullptr);
    ASSERT_EQ(auth.reconcile({kAlice}), "");
    ASSERT_FALSE(port.is_locked);
    port.reads_fail = true;
    EXPECT_NE(auth.reconcile({kAlice}), "");
    EXPECT_TRUE(port.is_locked);
    EXPECT_FALSE(port.passes(kMallory));
}

// authorize unlocks the port, and the learned entry stands for a host the open port learned. The
// lock succeeds and forget_all erases the learned entry, so only Alice's refused entry stays, on a
// locked port.
TEST(Deauthorize, TheLastMultiHostClientThatCannotBeRemovedLeavesThePortLocked)
{
    FakePort port;
    PortAuthorizer auth(port, Mode::kMultiHost, nullptr);
    ASSERT_EQ(auth.authorize(kAlice), "");
    port.entries[kLearned] = false;
    ASSERT_FALSE(port.is_locked);
    port.sticky = {kAlice};
    EXPECT_NE(auth.deauthorize(kAlice), "");
    EXPECT_TRUE(port.is_locked);
    EXPECT_FALSE(port.passes(kLearned));
    EXPECT_FALSE(port.passes(kMallory));
    EXPECT_TRUE(auth.authorized().empty());
}

// The lock error is returned, yet forget_all still empties the table.
TEST(ClosePort, AFailedLockStillRemovesEveryEntry)
{
    FakePort port;
    port.is_locked = false;
    port.entries = {{kAlice, true}, {kLearned, false}};
    port.lock_fails = true;
    PortAuthorizer auth(port, Mode::kMultiHost, nullptr);
    EXPECT_NE(auth.close_port(), "");
    EXPECT_TRUE(port.entries.empty());
}

} // namespace
