// The authorizer's reconcile against a bridge port held in memory, whose
// requests fail on demand: what the port lets through afterwards.
#include "port_authorizer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using kvdlinux::portaccess::Mac;
using portauth::Mode;
using portauth::PortAuthorizer;

// Drives PortAuthorizer against FakePort, a BridgeTable whose flags, static and learned entries
// and failures each test sets directly, then judges the outcome through passes(), which models
// what the bridge would forward. Every test builds a fresh FakePort, constructs the authorizer on
// it, calls reconcile, authorize, deauthorize or close_port, and asserts on the fake's fields and
// on authorized(), corrections(), repairs() and held_elsewhere(). frame() stands in for kernel
// learning, so traffic can be injected between passes. The parameterized Reconcile suite runs
// reconcile twice to require that a settled port needs no further corrections.
const Mac kAlice{2, 0, 0, 0, 0, 1};
const Mac kBob{2, 0, 0, 0, 0, 2};
// kMallory is never among the wanted stations in any test, so it serves as the stranger that must
// stay blocked; kLearned is only ever entered as a learned entry.
const Mac kMallory{2, 0, 0, 0, 0, 6};
const Mac kLearned{2, 0, 0, 0, 0, 9};

// A bridge port as the kernel keeps it: its bridge and flags, and entries
// that are static (authorized) or learned; the bridge's other ports hold
// entries too.
class FakePort : public portauth::BridgeTable {
public:
    // Tests build entries positionally, as in Entry{true, false, false}, so the field order
    // is_static, sticky, locked is part of their meaning.
    struct Entry {
        bool is_static = false;
        bool sticky = false;
        bool locked = false; // learned by MAC bypass: forwards nothing
    };
    // A nonzero bridge means the port is enslaved; detach() sets 0, after which set_flags refuses
    // and passes() rejects every MAC.
    int bridge = 5;
    // The defaults leave a fresh port locked with learning and mab off and no entries, so it
    // forwards nothing.
    bool is_locked = true;
    bool learning = false;
    bool mab = false;
    bool reports_lock = true; // false: a kernel that accepts the flag and ignores it
    bool no_ll_learn = false; // the bridge's
    std::map<Mac, Entry> entries;
    std::map<Mac, Entry> other_port;
    // remove_client and forget_all refuse MACs in stuck while stuck_failures is above zero, each
    // refusal using up one; the default of 1000 keeps them stuck for a whole test, while 1 gives
    // exactly one failure.
    std::set<Mac> stuck; // removing these fails this often
    int stuck_failures = 1000;
    // Only requests that lock are refused; an unlocking request still succeeds.
    bool lock_fails = false;
    // Makes flags(), read_entries() and bridge_entries() all return nullopt, while the setters
    // keep working.
    bool reads_fail = false;

    FakePort() = default;
    // The older form of the table: mac -> static, sticky when static.
    void set_entries(const std::map<Mac, bool> &plain)
    {
        // Replaces the table rather than merging into it.
        entries.clear();
        for (const auto &[mac, is_static] : plain)
            entries[mac] = Entry{is_static, is_static, false};
    }

    const std::string &ifname() const override { return name_; }
    int ifindex() const override { return 3; }
    std::string set_flags(bool locked, bool learn, bool with_mab) override
    {
        // Checked before the bridge test, so locking a detached port reports the lock refusal
        // rather than the missing bridge.
        if (lock_fails && locked)
            return "lock refused";
        if (bridge == 0)
            return "not a bridge port";
        // With reports_lock false, is_locked keeps whatever it was, so a port that started
        // unlocked goes on forwarding while flags() reports the lock as unknown.
        if (reports_lock)
            is_locked = locked;
        learning = learn;
        mab = with_mab;
        return {};
    }
    std::optional<kvdlinux::portaccess::PortFlags> flags() override
    {
        if (reads_fail)
            return std::nullopt;
        kvdlinux::portaccess::PortFlags f;
        f.bridge = bridge;
        // A detached port reports only bridge 0; the other flags keep PortFlags' defaults.
        if (bridge != 0) {
            f.locked = reports_lock ? std::optional<bool>(is_locked) : std::nullopt;
            f.learning = learning;
            f.mab = mab;
        }
        return f;
    }
    std::optional<bool> no_link_local_learning() override { return no_ll_learn; }
    std::string set_no_link_local_learning() override
    {
        no_ll_learn = true;
        return {};
    }
    std::string add_client(const Mac &mac) override
    {
        // Overwrites any learned or locked entry for the MAC with a static sticky one and ignores
        // other_port, so declining a MAC held elsewhere is left to the authorizer.
        entries[mac] = Entry{true, true, false};
        return {};
    }
    std::string remove_client(const Mac &mac) override
    {
        if (stuck.contains(mac) && stuck_failures > 0) {
            --stuck_failures;
            return "remove refused";
        }
        entries.erase(mac);
        return {};
    }
    std::string forget_all() override
    {
        std::string err;
        // Keeps going past a stuck entry so that every removable entry still goes, and returns the
        // refusal; erase hands back the next iterator.
        for (auto it = entries.begin(); it != entries.end();) {
            if (stuck.contains(it->first) && stuck_failures > 0) {
                --stuck_failures;
                err = "remove refused";
                ++it;
            } else {
                it = entries.erase(it);
            }
        }
        return err;
    }
    std::string detach() override
    {
        bridge = 0;
        return {};
    }
    std::optional<std::vector<Mac>> read_entries(bool static_only) override
    {
        if (reads_fail)
            return std::nullopt;
        std::vector<Mac> out;
        for (const auto &[mac, e] : entries) {
            // Locked entries from MAC bypass are never reported, and static_only also drops
            // learned ones.
            if (!e.locked && (e.is_static || !static_only))
                out.push_back(mac);
        }
        return out;
    }
    std::optional<std::vector<kvdlinux::portaccess::FdbEntry>> bridge_entries() override
    {
        if (reads_fail)
            return std::nullopt;
        std::vector<kvdlinux::portaccess::FdbEntry> out;
        for (const auto &[mac, e] : entries)
            out.push_back(kvdlinux::portaccess::FdbEntry{mac, 3, e.is_static, e.sticky, e.locked});
        for (const auto &[mac, e] : other_port)
            out.push_back(kvdlinux::portaccess::FdbEntry{mac, 4, e.is_static, e.sticky, e.locked});
        return out;
    }

    // A frame from mac arrives on the port (link_local: an LLDP or EAPOL
    // frame), and the bridge learns as the kernel does.
    void frame(const Mac &mac, bool link_local)
    {
        // A MAC already present on either port is not relearned, so a station held elsewhere never
        // moves here by traffic.
        if (bridge == 0 || !learning || entries.contains(mac) || other_port.contains(mac))
            return;
        if (link_local && no_ll_learn)
            return;
        // A locked port with mab learns a locked entry, but a link-local
        // frame is learned as an ordinary one.
        entries[mac] = Entry{false, false, is_locked && mab && !link_local};
    }
    // Whose frames the bridge forwards from this port.
    bool passes(const Mac &mac) const
    {
        if (bridge == 0)
            return false;
        // An unlocked port forwards any MAC, even one without an entry; multi-host mode relies on
        // this to open for the whole segment.
        if (!is_locked)
            return true;
        const auto it = entries.find(mac);
        // On a locked port only entries that are not locked pass, learned or static alike; a
        // link-local frame learned in an ordinary entry therefore passes, as the MacBypass test
        // checks before arming.
        return it != entries.end() && !it->second.locked;
    }
    std::set<Mac> statics() const
    {
        std::set<Mac> out;
        for (const auto &[mac, e] : entries) {
            if (e.is_static)
                out.insert(mac);
        }
        return out;
    }

private:
    std::string name_ = "eth1";
};

// One reconcile scenario: the port's starting lock and table, the stations hostapd wants, and the
// expected outcome.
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

TEST_P(Reconcile, TheBridgeEndsEqualToHostapdsStations)
{
    const Case &c = GetParam();
    FakePort port;
    port.is_locked = c.locked;
    // Learning mirrors the lock, so a port found unlocked also learns, as a bridge port normally
    // does.
    port.learning = !c.locked;
    port.set_entries(c.entries);
    PortAuthorizer auth(port, c.mode, nullptr);
    EXPECT_EQ(auth.reconcile(c.wanted), "");
    for (const Mac &m : c.pass)
        EXPECT_TRUE(port.passes(m)) << kvdlinux::portaccess::mac_text(m);
    for (const Mac &m : c.blocked)
        EXPECT_FALSE(port.passes(m)) << kvdlinux::portaccess::mac_text(m);
    EXPECT_EQ(port.is_locked, c.locked_after);
    // The authorizer's own view must end equal to the wanted set, no more and no fewer.
    EXPECT_EQ(auth.authorized(), c.wanted);
    // A second pass finds nothing to correct.
    EXPECT_EQ(auth.reconcile(c.wanted), "");
    // The second pass must leave corrections() at 0, so a settled port is not touched again.
    EXPECT_EQ(auth.corrections(), 0U);
}

// port_found_unlocked starts unlocked and learning with Alice static, and must end locked so
// Mallory, who has no entry, is blocked; multi_host_opens_for_the_segment ends unlocked, so
// Mallory passes with Alice; multi_host_missed_last_disconnect wants nobody, so the port relocks
// and both Alice's static entry and the learned one stop passing.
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

TEST(Reconcile, AnEntryThatCannotBeRemovedClosesThePortAsAWhole)
{
    FakePort port;
    port.set_entries({{kAlice, true}, {kBob, true}});
    port.stuck = {kAlice};
    PortAuthorizer auth(port, Mode::kPerClient, nullptr);
    // Alice stays refused for the whole pass, so the reconcile must report the kernel's refusal
    // text.
    const std::string err = auth.reconcile({kBob});
    EXPECT_NE(err.find("remove refused"), std::string::npos) << err;
    // Alice stays in the table (the kernel refuses), but the port is
    // locked and Bob, authorized, is out until the next pass succeeds.
    EXPECT_TRUE(port.is_locked);
    // On a locked port Bob could pass only with an entry, so this requires that closing removed
    // his entry as well.
    EXPECT_FALSE(port.passes(kBob));
    EXPECT_TRUE(auth.authorized().empty());

    port.stuck.clear();
    // With the refusal gone, the next pass must add Bob and remove Alice.
    EXPECT_EQ(auth.reconcile({kBob}), "");
    EXPECT_TRUE(port.passes(kBob));
    EXPECT_FALSE(port.passes(kAlice));
}

TEST(Reconcile, ARemovalThatFailsOnceIsRetriedAndNothingElseCloses)
{
    FakePort port;
    port.set_entries({{kAlice, true}, {kBob, true}});
    port.stuck = {kAlice};
    // Only the first attempt to remove Alice fails; a retry within the same pass must succeed, so
    // no error is reported and the port is not closed.
    port.stuck_failures = 1;
    PortAuthorizer auth(port, Mode::kPerClient, nullptr);
    EXPECT_EQ(auth.reconcile({kBob}), "");
    EXPECT_FALSE(port.passes(kAlice));
    EXPECT_TRUE(port.passes(kBob));
}

TEST(Reconcile, AnUnreadableTableClosesThePort)
{
    FakePort port;
    port.set_entries({{kAlice, true}});
    PortAuthorizer auth(port, Mode::kMultiHost, nullptr);
    // One wanted client in multi-host mode must leave the port unlocked, which the next steps
    // depend on.
    ASSERT_EQ(auth.reconcile({kAlice}), "");
    ASSERT_FALSE(port.is_locked);
    port.reads_fail = true;
    // The setters still work while reads fail, so the authorizer can lock even though it cannot
    // see the table.
    EXPECT_NE(auth.reconcile({kAlice}), "");
    EXPECT_TRUE(port.is_locked);
    EXPECT_FALSE(port.passes(kMallory));
}

TEST(Deauthorize, TheLastMultiHostClientThatCannotBeRemovedLeavesThePortLocked)
{
    FakePort port;
    PortAuthorizer auth(port, Mode::kMultiHost, nullptr);
    ASSERT_EQ(auth.authorize(kAlice), "");
    // An Entry{} is learned and not locked, so after relocking it would still pass if left; the
    // later check therefore requires that it is removed.
    port.entries[kLearned] = FakePort::Entry{};
    ASSERT_FALSE(port.is_locked);
    port.stuck = {kAlice};
    // Alice stays refused, so deauthorizing her must fail while still locking the port and
    // emptying authorized().
    EXPECT_NE(auth.deauthorize(kAlice), "");
    EXPECT_TRUE(port.is_locked);
    EXPECT_FALSE(port.passes(kLearned));
    EXPECT_FALSE(port.passes(kMallory));
    EXPECT_TRUE(auth.authorized().empty());
}

TEST(ClosePort, AFailedLockStillRemovesEveryEntry)
{
    FakePort port;
    port.is_locked = false;
    port.set_entries({{kAlice, true}, {kLearned, false}});
    port.lock_fails = true;
    PortAuthorizer auth(port, Mode::kMultiHost, nullptr);
    // The lock is refused but the entries must go regardless: Alice's static one and the learned
    // one.
    EXPECT_NE(auth.close_port(), "");
    EXPECT_TRUE(port.entries.empty());
}

// Flags written behind the authorizer's back after a settled pass.
struct DriftCase {
    const char *name;
    bool locked, learning, mab;
};

class FlagsDrift : public testing::TestWithParam<DriftCase> {};

// Flags that are not what the authorizer left: closed first (whatever the
// port learned meanwhile goes), then the authorized client is let in again.
TEST_P(FlagsDrift, ThePortIsClosedFirstThenSteeredAgain)
{
    const DriftCase &c = GetParam();
    FakePort port;
    PortAuthorizer auth(port, Mode::kPerClient, nullptr);
    ASSERT_EQ(auth.reconcile({kAlice}), "");
    port.is_locked = c.locked;
    port.learning = c.learning;
    port.mab = c.mab;
    // Each case has learning on, so kLearned is learned; in the mab case on a locked port its
    // entry is locked.
    port.frame(kLearned, false);
    ASSERT_EQ(auth.reconcile({kAlice}), "");
    EXPECT_TRUE(port.is_locked);
    EXPECT_FALSE(port.learning);
    EXPECT_FALSE(port.mab);
    EXPECT_FALSE(port.passes(kLearned));
    EXPECT_FALSE(port.passes(kMallory));
    EXPECT_TRUE(port.passes(kAlice));
    // The drift counts as exactly one repair.
    EXPECT_EQ(auth.repairs(), 1U);
    // Learning is off after the repair, so this frame learns nothing and the third pass has
    // nothing to repair, keeping the count at 1.
    port.frame(kMallory, true);
    EXPECT_FALSE(port.passes(kMallory));
    ASSERT_EQ(auth.reconcile({kAlice}), "");
    EXPECT_EQ(auth.repairs(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlagsDrift,
                         testing::Values(DriftCase{"learning_left_on_at_lock", true, true, false},
                                         DriftCase{"mab_without_mac_bypass", true, true, true},
                                         DriftCase{"unlocked", false, true, false}),
                         [](const testing::TestParamInfo<DriftCase> &param) {
                             return std::string(param.param.name);
                         });

TEST(MacBypass, APortInABridgeThatLearnsLinkLocalFramesIsArmedOnlyAfterItStopsThat)
{
    // As after a move to another bridge: the port's flags are those of
    // MAC bypass, the new bridge learns from LLDP and EAPOL frames.
    FakePort port;
    // The port keeps its default lock, with learning, mab and link-local learning on, so the
    // link-local frame below is learned as an ordinary entry that passes.
    port.learning = true;
    port.mab = true;
    port.frame(kLearned, true);
    ASSERT_TRUE(port.passes(kLearned));
    PortAuthorizer auth(port, Mode::kPerClient, nullptr);
    auth.set_mac_bypass(true);
    ASSERT_EQ(auth.reconcile({}), "");
    // Arming must set the bridge's no-link-local-learning flag and drop the entry learned before
    // it.
    EXPECT_TRUE(port.no_ll_learn);
    EXPECT_TRUE(port.is_locked && port.learning && port.mab);
    EXPECT_FALSE(port.passes(kLearned));
    port.frame(kMallory, true); // LLDP from a new MAC: nothing learned
    // With the port locked and mab on, Bob's data frame is learned as a locked entry, which
    // passes() rejects.
    port.frame(kBob, false);    // its data: a locked entry, for MAC bypass
    EXPECT_FALSE(port.passes(kMallory));
    EXPECT_FALSE(port.passes(kBob));
    ASSERT_TRUE(port.entries.contains(kBob));
    EXPECT_TRUE(port.entries[kBob].locked);
}

TEST(MacBypass, TheAuthorizersOwnCloseLeavesLearningAndMabOff)
{
    FakePort port;
    PortAuthorizer auth(port, Mode::kPerClient, nullptr);
    auth.set_mac_bypass(true);
    ASSERT_EQ(auth.reconcile({kAlice}), "");
    // With MAC bypass armed, a settled port must have learning and mab on.
    ASSERT_TRUE(port.learning && port.mab);
    EXPECT_EQ(auth.close_port(), "");
    EXPECT_TRUE(port.is_locked);
    EXPECT_FALSE(port.learning);
    EXPECT_FALSE(port.mab);
    // Even in a bridge that learns from link-local frames.
    port.no_ll_learn = false;
    port.frame(kMallory, true);
    port.frame(kBob, false);
    // With learning off, frame() returns before looking at no_ll_learn, so neither frame is
    // learned.
    EXPECT_TRUE(port.entries.empty());
    EXPECT_FALSE(port.passes(kAlice));
}

TEST(Entries, AnAuthorizedEntryThatIsNotStickyIsMadeSticky)
{
    FakePort port;
    // Static but not sticky, which the pass must correct as one correction.
    port.entries[kAlice] = FakePort::Entry{true, false, false};
    PortAuthorizer auth(port, Mode::kPerClient, nullptr);
    ASSERT_EQ(auth.reconcile({kAlice}), "");
    EXPECT_TRUE(port.entries[kAlice].sticky);
    EXPECT_EQ(auth.corrections(), 1U);
}

TEST(Entries, AMacAnotherPortHoldsIsNotMovedHere)
{
    // by_event false reconciles Alice held on port 4 together with Bob, so Bob is added and
    // passes; by_event true only authorizes Alice, so Bob never gets an entry and stays blocked.
    for (const bool by_event : {false, true}) {
        FakePort port;
        port.other_port[kAlice] = FakePort::Entry{true, true, false};
        PortAuthorizer auth(port, Mode::kPerClient, nullptr);
        ASSERT_EQ(by_event ? auth.authorize(kAlice) : auth.reconcile({kAlice, kBob}), "");
        EXPECT_EQ(auth.held_elsewhere(), std::set<Mac>{kAlice});
        EXPECT_FALSE(port.entries.contains(kAlice));
        EXPECT_TRUE(port.other_port.contains(kAlice));
        EXPECT_FALSE(auth.authorized().contains(kAlice));
        EXPECT_EQ(port.passes(kBob), !by_event);
    }
}

TEST(ClosePort, ALockTheKernelDoesNotHoldTakesThePortOutOfItsBridge)
{
    FakePort port;
    port.is_locked = false;
    port.learning = true;
    // The kernel accepts the lock request but keeps the port unlocked and learning, so reconcile
    // must detect the unheld lock, report it, and detach the port so nothing passes.
    port.reports_lock = false;
    port.set_entries({{kAlice, true}});
    PortAuthorizer auth(port, Mode::kPerClient, nullptr);
    const std::string err = auth.reconcile({kAlice});
    EXPECT_NE(err.find("does not hold the lock"), std::string::npos) << err;
    EXPECT_EQ(port.bridge, 0);
    EXPECT_FALSE(port.passes(kAlice));
    EXPECT_FALSE(port.passes(kMallory));
}

} // namespace
