// Which VLAN an authenticator port's untagged traffic goes to, for the
// clients it has authorized, and the policy file the backend writes.
#include "vlan_assign.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace portauth {
namespace {

// Exercises choose_vlan, which picks a VlanChoice from a VlanPolicy, the authorized clients with
// their assigned VLANs, the port's current VLAN and whether the guest VLAN is due; vlans_for,
// which turns a policy and a choice into a member list and PVID; and read_vlan_policy, which
// parses a line of key=value pairs. The choices are table-driven cases; the file tests write a
// temporary file per process and remove it.
const kvdlinux::portaccess::Mac kA{2, 0, 0, 0, 0, 0xa};
const kvdlinux::portaccess::Mac kB{2, 0, 0, 0, 0, 0xb};

// Untagged VLAN 10 and no tagged ranges; guest 0 means no guest VLAN, so nobody_no_guest_vlan
// stays on 10 even with the guest due.
VlanPolicy policy(bool dynamic, int guest) { return VlanPolicy{10, {}, dynamic, guest}; }

struct Case {
    const char *name;
    VlanPolicy policy;
    // A client mapped to 0 has no VLAN assigned.
    std::map<kvdlinux::portaccess::Mac, int> clients;
    int current;
    bool guest_due;
    // Braced as {VLAN, whether it is the guest VLAN, clients refused}.
    VlanChoice want;
};

class ChooseVlan : public ::testing::TestWithParam<Case> {};

TEST_P(ChooseVlan, Chooses)
{
    const Case &c = GetParam();
    EXPECT_EQ(choose_vlan(c.policy, c.clients, c.current, c.guest_due), c.want);
}

// second_client_other_vlan_refused keeps the port's current 30, so B stays and A with 20 is
// refused; in first_client_sets_the_port the port is only at its untagged 10, so A, first in the
// map's MAC order, sets 20 and B is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseVlan,
    ::testing::Values(
        Case{"nobody_configured", policy(true, 40), {}, 10, false, {10, false, {}}},
        Case{"nobody_guest_due", policy(true, 40), {}, 10, true, {40, true, {}}},
        Case{"nobody_no_guest_vlan", policy(true, 0), {}, 10, true, {10, false, {}}},
        Case{"assigned", policy(true, 40), {{kA, 20}}, 10, true, {20, false, {}}},
        Case{"not_assigned", policy(true, 40), {{kA, 0}}, 10, false, {10, false, {}}},
        Case{"assignment_ignored_without_dynamic", policy(false, 40), {{kA, 20}}, 10, false, {10, false, {}}},
        Case{"second_client_other_vlan_refused",
             policy(true, 0),
             {{kA, 20}, {kB, 30}},
             30,
             false,
             {30, false, {kA}}},
        Case{"first_client_sets_the_port",
             policy(true, 0),
             {{kA, 20}, {kB, 30}},
             10,
             false,
             {20, false, {kB}}},
        Case{"unassigned_client_in_assigned_port_refused",
             policy(true, 0),
             {{kA, 20}, {kB, 0}},
             20,
             false,
             {20, false, {kB}}},
        Case{"same_vlan_both_in", policy(true, 0), {{kA, 20}, {kB, 20}}, 10, false, {20, false, {}}}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

TEST(VlanTableFor, GuestHoldsItsVlanAloneAndDynamicKeepsTheTaggedMembers)
{
    // Untagged 10, tagged 20-21, dynamic, guest 40: the guest choice carries 40 alone, the dynamic
    // choice 30 keeps the tagged ranges and drops 10, and choice 10 lists runs as a-b in ascending
    // order.
    const VlanPolicy trunk{10, {{20, 21}}, true, 40};
    const auto guest = vlans_for(trunk, VlanChoice{40, true, {}});
    EXPECT_EQ(guest.members_text(), "40");
    EXPECT_EQ(guest.pvid(), 40);
    const auto dynamic = vlans_for(trunk, VlanChoice{30, false, {}});
    EXPECT_EQ(dynamic.members_text(), "20-21,30");
    EXPECT_EQ(dynamic.pvid(), 30);
    EXPECT_EQ(vlans_for(trunk, VlanChoice{10, false, {}}).members_text(), "10,20-21");
}

std::string temp_file(const std::string &text)
{
    // The path depends only on the process id, so every call within one run rewrites the same
    // file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vlan-policy-" + std::to_string(getpid()))).string();
    // The temporary stream is flushed and closed at the end of the statement, before the caller
    // reads the file.
    std::ofstream(path) << text;
    return path;
}

TEST(VlanPolicyFile, ReadsWhatTheBackendWritesAndRefusesAnythingElse)
{
    const std::string path = temp_file("untagged=1 tagged=20-22,30 dynamic=1 guest=40\n");
    const auto p = read_vlan_policy(path);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->untagged, 1);
    EXPECT_EQ(p->tagged, (std::vector<kvdlinux::VlanRange>{{20, 22}, {30, 30}}));
    EXPECT_TRUE(p->dynamic);
    EXPECT_EQ(p->guest, 40);
    // Rejected lines: guest missing, untagged 4095, tagged not a range, dynamic not 0 or 1, an
    // unknown key, a negative untagged; each write truncates the file first.
    for (const char *bad :
         {"untagged=1 tagged=- dynamic=1", "untagged=4095 tagged=- dynamic=0 guest=0",
          "untagged=1 tagged=x dynamic=0 guest=0", "untagged=1 tagged=- dynamic=2 guest=0",
          "untagged=1 tagged=- dynamic=0 guest=0 other=1", "untagged=-1 tagged=- dynamic=0 guest=0"}) {
        std::ofstream(path) << bad;
        EXPECT_FALSE(read_vlan_policy(path)) << bad;
    }
    std::filesystem::remove(path);
    // A missing file yields no policy either.
    EXPECT_FALSE(read_vlan_policy(path));
}

TEST(VlanPolicyFile, AGuestVlanThePortCarriesIsDroppedAndTheRestHolds)
{
    // Guests 21, inside tagged 20-22, 10, equal to the untagged VLAN, and 1 must each come back as
    // 0 while dynamic and untagged stay as written.
    for (const char *text :
         {"untagged=10 tagged=20-22 dynamic=1 guest=21", "untagged=10 tagged=- dynamic=1 guest=10",
          "untagged=10 tagged=- dynamic=1 guest=1"}) {
        const std::string path = temp_file(text);
        const auto p = read_vlan_policy(path);
        ASSERT_TRUE(p) << text;
        EXPECT_EQ(p->guest, 0) << text;
        EXPECT_TRUE(p->dynamic) << text;
        EXPECT_EQ(p->untagged, 10) << text;
        std::filesystem::remove(path);
    }
}

} // namespace
} // namespace portauth
