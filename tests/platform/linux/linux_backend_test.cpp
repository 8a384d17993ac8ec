// The Linux libkvd.so (bin/linux/) through its C interface, in a network
// namespace of the test's own: veth ports, bridges made by the backend,
// lldpd and dnsmasq started at commit, the nftables DNS rule, and the
// same argument contract as the simulator. Needs root (CAP_NET_ADMIN and
// CAP_SYS_ADMIN for the namespace); skipped with a reason otherwise.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/link/veth.h>
#include <nftables/libnftables.h>
#include <nlohmann/json.hpp>

#include "bridge_port.h"
#include "dnsmasq.h"
#include "host.h"
#include "kernel.h"
#include "kvd_linux.h"
#include "lldpd.h"
#include "nft_rules.h"
#include "private_file.h"
#include "process.h"
#include "status_codes.h"
#include "store.h"

namespace {

using namespace kvdlinux;

// The test's own network namespace with veth ports eth0..eth<n-1> (their
// peers peer0..), a HOST.json and a state directory; what the backend
// started is stopped at the end.
class LinuxBackend : public ::testing::Test {
protected:
    // HOST.json keys without the braces or state_dir; write_host adds both. The ports match the
    // three veths SetUp makes, and the DNS values reappear in the dnsmasq configuration checked
    // later.
    static constexpr const char *kHostKeys =
        R"("ports": ["eth0", "eth1", "eth2"], "dns_upstream": ["198.18.9.1"],
                                                 "dns_hosts": {"printer.lan": "198.18.1.20"})";

    void SetUp() override
    {
        // Both skips come before dir_ and host_file_ are set, so TearDown then calls neither
        // kvd_linux_down nor rm.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to create a network namespace";
        // unshare moves this process into a fresh network namespace on every SetUp, so each test
        // can create eth0..eth2 anew without clashing with an earlier test's links.
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot create a network namespace: " << std::strerror(errno);
        // mkdtemp replaces the XXXXXX in place, so tmpl holds the created directory's path
        // afterwards.
        char tmpl[] = "/tmp/kvd-linux-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Only the path is set: the state directory itself is left for the backend to create, and
        // the read-only and dry-run tests check that it stays absent.
        state_ = dir_ + "/state";
        host_file_ = dir_ + "/host.json";
        for (int i = 0; i < 3; ++i)
            add_veth("eth" + std::to_string(i), "peer" + std::to_string(i));
        write_host(kHostKeys);
    }

    void TearDown() override
    {
        // The handle is closed before down runs; OneHostPerProcess shows that a second open fails
        // while one is open.
        if (h_ != nullptr)
            kvd_linux_close(h_);
        if (!host_file_.empty()) {
            // A test may leave HOST.json unreadable: down reads the one
            // every test starts with, whose state directory is the same.
            write_host(kHostKeys);
            char err[256] = {};
            EXPECT_EQ(kvd_linux_down(host_file_.c_str(), err, sizeof err), 0)
                << "what the test started may still run: " << err;
        }
        if (!dir_.empty())
            (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // getpid() puts the peer in this process's namespace, beside the port; an ASSERT failing here
    // returns only from this helper, while the failure is still recorded for the test.
    static void add_veth(const std::string &name, const std::string &peer)
    {
        nl_sock *sk = nl_socket_alloc();
        ASSERT_NE(sk, nullptr);
        ASSERT_EQ(nl_connect(sk, NETLINK_ROUTE), 0);
        ASSERT_EQ(rtnl_link_veth_add(sk, name.c_str(), peer.c_str(), getpid()), 0) << name;
        nl_socket_free(sk);
    }

    // Removes a link by index, used to take a port out of the namespace or to recreate it under
    // the same name.
    static void delete_link(int index)
    {
        nl_sock *sk = nl_socket_alloc();
        ASSERT_NE(sk, nullptr);
        ASSERT_EQ(nl_connect(sk, NETLINK_ROUTE), 0);
        rtnl_link *gone = rtnl_link_alloc();
        rtnl_link_set_ifindex(gone, index);
        EXPECT_EQ(rtnl_link_delete(sk, gone), 0) << index;
        rtnl_link_put(gone);
        nl_socket_free(sk);
    }

    void write_host(const std::string &keys)
    {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before the next open reads it; state_dir always comes from the current state_.
        std::ofstream(host_file_) << "{\"state_dir\": \"" << state_ << "\", " << keys << "}\n";
    }

    // Reopening closes any handle first, since one process can hold only one open host.
    void open(int flags = 0)
    {
        if (h_ != nullptr)
            kvd_linux_close(h_);
        h_ = nullptr;
        char err[512] = {};
        ASSERT_EQ(kvd_linux_open(host_file_.c_str(), flags, &h_, err, sizeof err), 0) << err;
        ASSERT_NE(h_, nullptr);
    }

    void commit()
    {
        char err[512] = {};
        ASSERT_EQ(kvd_linux_commit(h_, err, sizeof err), 0) << err;
    }

    // Counters belong to the current handle: after each open they start again from zero, which the
    // daemon test relies on when it reopens.
    KvdLinuxStats stats() const
    {
        KvdLinuxStats s{};
        EXPECT_EQ(kvd_linux_stats(h_, &s), 0);
        return s;
    }

    std::vector<std::string> notices() const
    {
        std::vector<std::string> out;
        char buf[256];
        // Notices are read by index until a call fails; each is cut to 256 bytes.
        for (int i = 0; kvd_linux_notice(h_, i, buf, sizeof buf) == 0; ++i)
            out.emplace_back(buf);
        return out;
    }

    // The kernel's view now, from a dump of its own.
    static Link link(const std::string &name)
    {
        // A new dump on every call, so it shows changes made by the backend's commit or by hand; a
        // name the kernel lacks gives a default Link, whose index the tests read as 0.
        Kernel k;
        EXPECT_EQ(k.open(), 0);
        const Link *l = k.find(name);
        return l != nullptr ? *l : Link{};
    }

    static std::string master_of(const std::string &name)
    {
        Kernel k;
        EXPECT_EQ(k.open(), 0);
        const Link *l = k.find(name);
        // An empty name means the link is missing or has no master.
        if (l == nullptr || l->master == 0)
            return {};
        const Link *m = k.by_index(l->master);
        return m != nullptr ? m->name : std::string();
    }

    // Read as the backend reads it: through the state directory, opened.
    pid_t daemon_pid(const char *record) const
    {
        std::string err;
        // A dead daemon's leftover record reads 0 here, since process_matches must confirm the pid
        // still belongs to the recorded process.
        const int dirfd = open_private_dir(state_, false, &err);
        PidRecord rec;
        const bool ours = dirfd >= 0 && read_pid_record(dirfd, record, &rec) && process_matches(rec);
        if (dirfd >= 0)
            (void)::close(dirfd);
        return ours ? rec.pid : 0;
    }

    std::string nft_list() const
    {
        // Output and errors both go to buffers, so a missing table prints nothing and the result
        // is "", which the tests read as "no table".
        nft_ctx *ctx = nft_ctx_new(NFT_CTX_DEFAULT);
        (void)nft_ctx_buffer_output(ctx);
        (void)nft_ctx_buffer_error(ctx);
        std::string out;
        if (nft_run_cmd_from_buffer(ctx, ("list table bridge " + nft_table_name(state_)).c_str()) == 0)
            out = nft_ctx_get_output_buffer(ctx);
        nft_ctx_free(ctx);
        return out;
    }

    std::string dir_;
    std::string state_;
    std::string host_file_;
    KvdHandle h_ = nullptr;
};

// A successful open is closed again and reported as "(opened)", so a prefix check on it fails with
// readable text; a refused open must leave the handle null.
std::string open_error(const std::string &host_file, int flags = 0)
{
    KvdHandle h = nullptr;
    char err[512] = {};
    if (kvd_linux_open(host_file.c_str(), flags, &h, err, sizeof err) == 0) {
        kvd_linux_close(h);
        return "(opened)";
    }
    EXPECT_EQ(h, nullptr);
    return err;
}

TEST_F(LinuxBackend, OpenRefusesABadHostWithOneLineNamingTheFile)
{
    const std::string missing = dir_ + "/none.json";
    // rfind with position 0 tests for a prefix: the message must start with the file's path and a
    // colon.
    EXPECT_EQ(open_error(missing).rfind(missing + ": ", 0), 0u) << open_error(missing);

    // Refused in turn: broken JSON, no state_dir, no ports, an unknown key, a port absent from the
    // namespace, a repeated port, a non-numeric bridge key, a bad MAC, a non-IP upstream, names
    // holding characters outside an interface name, and a bridge named like a port.
    const std::vector<std::string> bad = {
        "{",
        R"({"ports": ["eth0"]})",
        R"({"state_dir": "S", "ports": []})",
        R"({"state_dir": "S", "ports": ["eth0"], "colour": 1})",
        R"({"state_dir": "S", "ports": ["eth9"]})",
        R"({"state_dir": "S", "ports": ["eth0", "eth0"]})",
        R"({"state_dir": "S", "ports": ["eth0"], "bridges": {"x": "br0"}})",
        R"({"state_dir": "S", "ports": ["eth0"], "base_mac": "nope"})",
        R"({"state_dir": "S", "ports": ["eth0"], "dns_upstream": ["not.an.ip"]})",
        R"({"state_dir": "S", "ports": ["eth#0"]})",
        R"({"state_dir": "S", "ports": ["eth0"], "bridges": {"0": "br#lan"}})",
        R"({"state_dir": "S", "ports": ["eth0"], "bridges": {"0": "eth1"}})",
        R"({"state_dir": "S", "ports": ["eth*"]})",
        R"({"state_dir": "S", "ports": ["eth0,eth1"]})",
    };
    for (std::string text : bad) {
        // "S" becomes the real state directory, so each text is refused for its listed reason and
        // not for its state_dir.
        if (const auto at = text.find("\"S\""); at != std::string::npos)
            text.replace(at, 3, "\"" + state_ + "\"");
        std::ofstream(host_file_) << text;
        const std::string err = open_error(host_file_);
        EXPECT_EQ(err.rfind(host_file_ + ": ", 0), 0u) << text << " -> " << err;
        // One line: the message carries no newline.
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    }
    // host_file_ still holds the last text, whose single entry contains eth1; the message must
    // name it.
    EXPECT_NE(open_error(host_file_).find("eth1"), std::string::npos) << "names the interface at fault";

    // A state directory that cannot be created: its parent is a file.
    std::ofstream(dir_ + "/plain") << "x";
    // The state directory sits under a regular file, so the backend cannot create it; the error
    // names that path.
    std::ofstream(host_file_) << R"({"state_dir": ")" << dir_ << R"(/plain/state", "ports": ["eth0"]})";
    const std::string err = open_error(host_file_);
    EXPECT_EQ(err.rfind(host_file_ + ": ", 0), 0u) << err;
    EXPECT_NE(err.find("plain/state"), std::string::npos) << err;
}

TEST_F(LinuxBackend, PortsAndNamesComeFromHostJson)
{
    open();
    // The port count is the length of HOST.json's port list.
    EXPECT_EQ(kvd_eth_pgetNumPorts(h_), 3);
    char name[KVD_IFNAME_LEN];
    // getPort2Eth takes no handle and serves the one open host; index 3 is past the last of the
    // three ports.
    ASSERT_EQ(kvd_eth_getPort2Eth(2, name), 0);
    EXPECT_STREQ(name, "eth2");
    EXPECT_NE(kvd_eth_getPort2Eth(3, name), 0);
    // Only names listed as ports count; the veth peers and loopback do not.
    EXPECT_NE(kvd_if_isNameEth("eth1"), 0);
    EXPECT_EQ(kvd_if_isNameEth("peer1"), 0);
    EXPECT_EQ(kvd_if_isNameEth("lo"), 0);
    char mac[18];
    ASSERT_EQ(kvd_bsp_getMACBase(mac, sizeof mac), 0);
    // With no base_mac key, the base MAC is the first port's kernel address.
    EXPECT_EQ(mac, link("eth0").mac) << "no base_mac: the first port's";
    int mode = -1;
    ASSERT_EQ(kvd_lan_getWanDetectMode(h_, &mode), 0);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(kvd_meshd_isEnabled(h_), 0);
    EXPECT_EQ(kvd_wlan_real_iface(h_, "meshu", name, sizeof name), 0);
    kvd_linux_close(h_);
    h_ = nullptr;

    // Ports in reverse order make port 0 eth1; the uppercase base_mac reads back lowercase.
    write_host(R"("ports": ["eth1", "eth0"], "base_mac": "02:AA:00:00:00:01", "wan_detect_mode": 1)");
    open();
    ASSERT_EQ(kvd_eth_getPort2Eth(0, name), 0);
    EXPECT_STREQ(name, "eth1");
    // A 9-byte buffer takes 8 characters and the terminator: "02:aa:00".
    ASSERT_EQ(kvd_bsp_getMACBase(mac, 9), 0);
    EXPECT_STREQ(mac, "02:aa:00") << "cut to the buffer, terminated";
    ASSERT_EQ(kvd_lan_getWanDetectMode(h_, &mode), 0);
    EXPECT_EQ(mode, 1);
}

TEST_F(LinuxBackend, PortStateIsTheKernelsAdminState)
{
    open();
    int st = -1;
    ASSERT_EQ(kvd_eth_pgetPortState(h_, 0, &st), 0);
    // A new veth is administratively down, so the state read from the kernel is 0.
    EXPECT_EQ(st, 0) << "a new veth is down";
    ASSERT_EQ(kvd_eth_setPortState(h_, 0, 1), 0);
    ASSERT_EQ(kvd_eth_pgetPortState(h_, 0, &st), 0);
    EXPECT_EQ(st, 1) << "the set reads back at once";
    EXPECT_FALSE(link("eth0").up()) << "the kernel changes at the commit";
    commit();
    EXPECT_TRUE(link("eth0").up());
    ASSERT_EQ(kvd_eth_pgetPortState(h_, 0, &st), 0);
    EXPECT_EQ(st, 1);

    // Only 0 and 1 are accepted; the refusal leaves the kernel's state as it was.
    const int refused = kvd_eth_setPortState(h_, 0, 2);
    EXPECT_LT(refused, 0);
    EXPECT_STREQ(kvd_strerror(refused), "port state must be 0 or 1");
    EXPECT_TRUE(link("eth0").up());
    // Indexes above and below the range get the same nonzero status.
    EXPECT_EQ(kvd_eth_setPortState(h_, 7, 1), kvd_eth_setPortState(h_, -1, 1)) << "index out of range";
    EXPECT_NE(kvd_eth_setPortState(h_, 7, 1), 0);

    // Setting the state the model already holds sends no netlink request, and neither does a read.
    const unsigned long before = stats().netlink_requests;
    ASSERT_EQ(kvd_eth_setPortState(h_, 0, 1), 0);
    ASSERT_EQ(kvd_eth_pgetPortState(h_, 0, &st), 0);
    EXPECT_EQ(stats().netlink_requests, before) << "no request for a state already there, none for a read";

    ASSERT_EQ(kvd_eth_setPortState(h_, 0, 0), 0);
    commit();
    EXPECT_FALSE(link("eth0").up());
    // Drift by hand is what the next open reads.
    kvd_linux_close(h_);
    h_ = nullptr;
    // Bringing eth0 up by hand, behind the backend: the next open reads the kernel, so the state
    // reads 1 there.
    nl_sock *sk = nl_socket_alloc();
    ASSERT_EQ(nl_connect(sk, NETLINK_ROUTE), 0);
    rtnl_link *change = rtnl_link_alloc();
    rtnl_link_set_flags(change, IFF_UP);
    rtnl_link *orig = rtnl_link_alloc();
    rtnl_link_set_ifindex(orig, link("eth0").index);
    ASSERT_EQ(rtnl_link_change(sk, orig, change, 0), 0);
    rtnl_link_put(change);
    rtnl_link_put(orig);
    nl_socket_free(sk);
    open();
    ASSERT_EQ(kvd_eth_pgetPortState(h_, 0, &st), 0);
    EXPECT_EQ(st, 1);
}

TEST_F(LinuxBackend, BridgesAreCreatedAndPortsEnslavedByNumber)
{
    open();
    int br = 99;
    // -1 means the port is in no bridge.
    ASSERT_EQ(kvd_if_pgetAttachedBridge(h_, "eth0", &br), 0);
    EXPECT_EQ(br, -1) << "in no bridge";

    // Arguments after the port: bridge number, type (1 trunk), untagged id, members; bridge 0 is
    // br-lan in a host without a bridges key.
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth0", 0, 1, 1, "1-4094"), 0);
    ASSERT_EQ(kvd_if_pgetAttachedBridge(h_, "eth0", &br), 0);
    EXPECT_EQ(br, 0) << "the set reads back at once";
    EXPECT_EQ(master_of("eth0"), "") << "the kernel changes at the commit";
    commit();
    // The commit creates the bridge, brings it up and enslaves the port.
    EXPECT_EQ(master_of("eth0"), "br-lan");
    EXPECT_EQ(link("br-lan").kind, "bridge");
    EXPECT_TRUE(link("br-lan").up()) << "a bridge the backend creates is brought up";
    ASSERT_EQ(kvd_if_pgetAttachedBridge(h_, "eth0", &br), 0);
    EXPECT_EQ(br, 0);

    // Tunnel: the attached bridge wins over the tuple's.
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth1", 1, 0, 20, "20"), 0);
    commit();
    EXPECT_EQ(master_of("eth1"), "br-guest");
    ASSERT_EQ(kvd_if_setAttachedBridge(h_, "eth1", 16), 0);
    commit();
    EXPECT_EQ(master_of("eth1"), "br-tun0");
    ASSERT_EQ(kvd_if_pgetVirtualAttachedBridge(h_, "eth1", &br), 0);
    EXPECT_EQ(br, 16);
    ASSERT_EQ(kvd_if_setAttachedBridge(h_, "eth1", 0), 0);
    commit();
    EXPECT_EQ(master_of("eth1"), "br-guest") << "back to the tuple's bridge";

    // Bridge 5 has no name here, so it is refused and eth2 stays out of every bridge; so is bridge
    // 3 in the tuple.
    const int unnamed = kvd_if_setAttachedBridge(h_, "eth2", 5);
    EXPECT_LT(unnamed, 0);
    EXPECT_STREQ(kvd_strerror(unnamed), "bridge number has no name in HOST.json");
    EXPECT_LT(kvd_if_setVlanConfig(h_, "eth2", 3, 0, 1, ""), 0);
    EXPECT_EQ(master_of("eth2"), "");
    // Refused: type 2, untagged id 4095 and members past 4094.
    EXPECT_LT(kvd_if_setVlanConfig(h_, "eth2", 0, 2, 1, ""), 0) << "type 0 or 1 only";
    EXPECT_LT(kvd_if_setVlanConfig(h_, "eth2", 0, 1, 4095, ""), 0);
    EXPECT_LT(kvd_if_setVlanConfig(h_, "eth2", 0, 1, 1, "1-5000"), 0);

    // The tuple reads back from the store, members cut to the buffer.
    int type = -1;
    int untag = -1;
    // A 4-byte buffer keeps 3 characters of "1-4094": "1-4".
    char members[4];
    ASSERT_EQ(kvd_if_pgetVlanConfig(h_, "eth0", &br, &type, &untag, members, sizeof members), 0);
    EXPECT_EQ(br, 0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(untag, 1);
    EXPECT_STREQ(members, "1-4");

    // Taken out of its bridge by hand: the next open reads -1, a set puts
    // it back.
    kvd_linux_close(h_);
    h_ = nullptr;
    {
        nl_sock *sk = nl_socket_alloc();
        ASSERT_EQ(nl_connect(sk, NETLINK_ROUTE), 0);
        rtnl_link *slave = rtnl_link_alloc();
        rtnl_link_set_ifindex(slave, link("eth0").index);
        ASSERT_EQ(rtnl_link_release(sk, slave), 0);
        rtnl_link_put(slave);
        nl_socket_free(sk);
    }
    open();
    ASSERT_EQ(kvd_if_pgetAttachedBridge(h_, "eth0", &br), 0);
    EXPECT_EQ(br, -1);
    const unsigned long writes = stats().store_writes;
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth0", 0, 1, 1, "1-4094"), 0);
    commit();
    EXPECT_EQ(master_of("eth0"), "br-lan");
    EXPECT_EQ(stats().store_writes, writes) << "the tuple did not change";
}

// The kernel unlocks a port and turns learning on when it changes bridge:
// the commit that moves an authenticator port locks it in its new bridge
// (whatever its daemons then do), and a port without port control is open
// there. Before the commit the port has not moved.
TEST_F(LinuxBackend, AMovedAuthenticatorPortIsLockedByTheCommitThatMovesIt)
{
    // Role 2 and 3 ports must end locked in each bridge they move to; the role 0 port must end
    // open.
    struct Case {
        const char *port;
        int role;
        bool locked;
    } cases[] = {{"eth0", 2, true}, {"eth1", 3, true}, {"eth2", 0, false}};
    open();
    // The commit's status is ignored: without a RADIUS server the 802.1X daemons may refuse the
    // port, and the lock is checked directly afterwards.
    const auto apply = [&] {
        char err[512] = {};
        // No RADIUS server: the 802.1X daemons may refuse the port, which
        // stays locked all the same.
        (void)kvd_linux_commit(h_, err, sizeof err);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        ASSERT_EQ(kvd_eth1x_setRole(h_, c.port, c.role), 0);
        ASSERT_EQ(kvd_if_setVlanConfig(h_, c.port, 1, 0, 1, "1"), 0);
        apply();
        ASSERT_EQ(master_of(c.port), "br-guest");
        // The moves: by the tuple's bridge, by an attached bridge, and back.
        for (const auto &[attached, bridge, want] :
             {std::tuple{0, 0, "br-lan"}, std::tuple{16, 0, "br-tun0"}, std::tuple{0, 0, "br-lan"}}) {
            const std::string before = master_of(c.port);
            ASSERT_EQ(kvd_if_setVlanConfig(h_, c.port, bridge, 0, 1, "1"), 0);
            ASSERT_EQ(kvd_if_setAttachedBridge(h_, c.port, attached), 0);
            // Both sets only change the model; the port sits in its old bridge until the commit.
            EXPECT_EQ(master_of(c.port), before) << "moved by the commit, not by the set";
            apply();
            ASSERT_EQ(master_of(c.port), want);
            kvdlinux::portaccess::BridgePort bp;
            // BridgePort reads the kernel's view of the port; an empty string from open means
            // success.
            ASSERT_EQ(bp.open(c.port), "");
            EXPECT_EQ(bp.locked(), std::optional<bool>(c.locked)) << "in " << want;
        }
    }
    // An entry added while the port sat locked in its old bridge is gone
    // with the move, and the lock holds in the new one.
    kvdlinux::portaccess::BridgePort bp;
    ASSERT_EQ(bp.open("eth0"), "");
    // A client entry added while eth0 sits locked in br-lan; the move to br-guest must clear it
    // while the lock stays.
    ASSERT_EQ(bp.add_client({0x02, 0x00, 0x5e, 0x10, 0x00, 0x42}), "");
    ASSERT_EQ(bp.clients().size(), 1u);
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth0", 1, 0, 1, "1"), 0);
    apply();
    EXPECT_EQ(master_of("eth0"), "br-guest");
    EXPECT_TRUE(bp.clients().empty());
    EXPECT_EQ(bp.locked(), std::optional<bool>(true));
}

TEST_F(LinuxBackend, VlanMembershipNotEnforcedIsNoticedOnce)
{
    open();
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth0", 0, 0, 20, "20"), 0);
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth1", 0, 0, 30, "30"), 0);
    Kernel k;
    ASSERT_EQ(k.open(), 0);
    // The check runs after the sets, against the kernel; on kernels with VLAN filtering there is
    // no notice to count.
    if (k.vlan_filtering() != VlanFiltering::Missing)
        GTEST_SKIP() << "this kernel has bridge VLAN filtering";
    const auto n = notices();
    // Two ports with VLAN configs still give the notice only once.
    EXPECT_EQ(std::count(n.begin(), n.end(), "VLAN membership is not enforced on this kernel"), 1);
    // And again at the next open, where ports sit in bridges.
    open();
    const auto again = notices();
    EXPECT_EQ(std::count(again.begin(), again.end(), "VLAN membership is not enforced on this kernel"), 1);
}

// Sets change the store's model; the commit writes the file once, and
// not at all when nothing changed.
TEST_F(LinuxBackend, StoreIsWrittenOncePerCommitAndOnlyWhenAValueChanged)
{
    open();
    const std::string file = state_ + "/platform.json";
    // Roles, a NAS-ID, LLDP settings and a VLAN tuple are all set, yet nothing is written before
    // the commit.
    ASSERT_EQ(kvd_eth1x_setRole(h_, "eth0", 2), 0);
    ASSERT_EQ(kvd_eth1x_setRole(h_, "eth1", 3), 0);
    ASSERT_EQ(kvd_eth1x_setNASID(h_, "eth0", "nas-0"), 0);
    ASSERT_EQ(kvd_lldpd_setInterval(h_, 9), 0);
    ASSERT_EQ(kvd_lldpd_psetIfname(h_, 1, "eth2", 0), 0);
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth2", 1, 1, 5, "5-7"), 0);
    EXPECT_EQ(stats().store_writes, 0u) << "sets write nothing";
    struct stat st {};
    EXPECT_NE(stat(file.c_str(), &st), 0) << "no store before the commit";
    // Roles go back to 0 before the commit so no 802.1X daemon starts, while the NAS-ID stays in
    // the store.
    ASSERT_EQ(kvd_eth1x_setRole(h_, "eth0", 0), 0) << "off again, so no daemon starts";
    ASSERT_EQ(kvd_eth1x_setRole(h_, "eth1", 0), 0);
    commit();
    EXPECT_EQ(stats().store_writes, 1u);
    struct stat first {};
    ASSERT_EQ(stat(file.c_str(), &first), 0);
    // The store file is created with owner read and write only.
    EXPECT_EQ(first.st_mode & 07777, 0600u);
    // load_store takes the port list, and ports[i] follows its order: ports[2] is eth2.
    const auto written = load_store(state_, {"eth0", "eth1", "eth2"});
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(written->ports[0].dot1x.nas_id, "nas-0");
    EXPECT_EQ(written->lldp.interval, 9);
    EXPECT_EQ(written->ports[2].lldp, 1);
    // Vlan holds bridge, type, untagged id and members, in the order setVlanConfig takes them.
    EXPECT_EQ(written->ports[2].vlan, (Vlan{1, 1, 5, "5-7"}));

    // A transaction whose sets change nothing writes nothing.
    ASSERT_EQ(kvd_eth1x_setNASID(h_, "eth0", "nas-0"), 0);
    ASSERT_EQ(kvd_lldpd_setEnable(h_, 0), 0);
    ASSERT_EQ(kvd_lldpd_setMgmt(h_, 0), 0);
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth2", 1, 1, 5, "5-7"), 0);
    commit();
    EXPECT_EQ(stats().store_writes, 1u) << "equal sets write nothing";
    struct stat second {};
    ASSERT_EQ(stat(file.c_str(), &second), 0);
    // An unchanged inode shows that no new file replaced the store.
    EXPECT_EQ(first.st_ino, second.st_ino);

    // A change undone within the transaction writes nothing either.
    ASSERT_EQ(kvd_lldpd_setInterval(h_, 10), 0);
    ASSERT_EQ(kvd_lldpd_setInterval(h_, 9), 0);
    commit();
    EXPECT_EQ(stats().store_writes, 1u);

    // Closed without a commit: the store still records the sets.
    ASSERT_EQ(kvd_eth1x_setRole(h_, "eth0", 2), 0);
    kvd_linux_close(h_);
    h_ = nullptr;

    struct stat dir {};
    ASSERT_EQ(stat(state_.c_str(), &dir), 0);
    // The state directory is owner-only.
    EXPECT_EQ(dir.st_mode & 07777, 0700u);

    // Read back after a reopen.
    open();
    int role = -1;
    ASSERT_EQ(kvd_eth1x_pgetRole(h_, "eth0", &role), 0);
    EXPECT_EQ(role, 2);
}

// The sets change the models only: a process killed between a set and the
// commit leaves the kernel and the store as they were, and the next apply
// starts from there.
TEST_F(LinuxBackend, AKillBetweenASetAndTheCommitLeavesNothingBehindTheNextApply)
{
    open();
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth0", 0, 0, 1, "1"), 0);
    commit();
    kvd_linux_close(h_);
    h_ = nullptr;

    // The child sets a new tuple and leaves by _exit, which skips close and all destructors, as a
    // kill would.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KvdHandle h = nullptr;
        char err[256] = {};
        if (kvd_linux_open(host_file_.c_str(), 0, &h, err, sizeof err) != 0 ||
            kvd_if_setVlanConfig(h, "eth0", 1, 0, 1, "1") != 0)
            _exit(1);
        _exit(0); // as a kill: no commit, no close
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's set reached neither the kernel nor the store: eth0 stays in br-lan and the
    // stored bridge is 0.
    EXPECT_EQ(master_of("eth0"), "br-lan") << "the set alone changed no link";
    const auto before = load_store(state_, {"eth0", "eth1", "eth2"});
    ASSERT_TRUE(before.ok()) << before.error().message();
    ASSERT_EQ(before->ports[0].vlan.bridge, 0);

    open();
    int bridge = -1;
    // The new handle starts from the store and kernel as they were left, not from the child's set.
    ASSERT_EQ(kvd_if_pgetVirtualAttachedBridge(h_, "eth0", &bridge), 0);
    EXPECT_EQ(bridge, 0);
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth0", 1, 0, 1, "1"), 0);
    commit();
    EXPECT_EQ(master_of("eth0"), "br-guest");
    EXPECT_EQ(stats().store_writes, 1u);
    const auto after = load_store(state_, {"eth0", "eth1", "eth2"});
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(after->ports[0].vlan.bridge, 1);
    // Back to the tuple's bridge after leaving an attached one.
    ASSERT_EQ(kvd_if_setAttachedBridge(h_, "eth0", 16), 0);
    ASSERT_EQ(kvd_if_setAttachedBridge(h_, "eth0", 0), 0);
    commit();
    EXPECT_EQ(master_of("eth0"), "br-guest");
}

// A host kept open (the agent's case) reads the kernel again at the first
// call of each transaction: drift made by hand between two transactions is
// what the reads report, and the sets repair it.
TEST_F(LinuxBackend, AHostKeptOpenSeesDriftAtTheNextTransaction)
{
    open();
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth0", 0, 1, 1, "1-4094"), 0);
    ASSERT_EQ(kvd_eth_setPortState(h_, 1, 1), 0);
    commit();
    ASSERT_EQ(master_of("eth0"), "br-lan");

    {
        // Behind the backend: eth0 released from br-lan and eth1 brought down, between two
        // transactions of the handle kept open.
        nl_sock *sk = nl_socket_alloc();
        ASSERT_EQ(nl_connect(sk, NETLINK_ROUTE), 0);
        rtnl_link *slave = rtnl_link_alloc();
        rtnl_link_set_ifindex(slave, link("eth0").index);
        ASSERT_EQ(rtnl_link_release(sk, slave), 0);
        rtnl_link_put(slave);
        rtnl_link *orig = rtnl_link_alloc();
        rtnl_link_set_ifindex(orig, link("eth1").index);
        rtnl_link *change = rtnl_link_alloc();
        rtnl_link_unset_flags(change, IFF_UP);
        ASSERT_EQ(rtnl_link_change(sk, orig, change, 0), 0);
        rtnl_link_put(change);
        rtnl_link_put(orig);
        nl_socket_free(sk);
    }
    ASSERT_EQ(master_of("eth0"), "");
    ASSERT_FALSE(link("eth1").up());

    // The first call of the transaction dumps the kernel once; later reads in it use that dump.
    const unsigned long before = stats().netlink_requests;
    int br = 99;
    int state = -1;
    ASSERT_EQ(kvd_if_pgetAttachedBridge(h_, "eth0", &br), 0);
    EXPECT_EQ(br, -1) << "the transaction's read sees the port out of its bridge";
    ASSERT_EQ(kvd_eth_pgetPortState(h_, 1, &state), 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(stats().netlink_requests, before + 1) << "one dump per transaction";

    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth0", 0, 1, 1, "1-4094"), 0);
    ASSERT_EQ(kvd_eth_setPortState(h_, 1, 1), 0);
    commit();
    EXPECT_EQ(master_of("eth0"), "br-lan");
    EXPECT_TRUE(link("eth1").up());

    // Nothing drifted: the next transaction costs its dump only.
    const unsigned long steady = stats().netlink_requests;
    // With no drift, sets equal to the dumped kernel send nothing beyond the transaction's dump.
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth0", 0, 1, 1, "1-4094"), 0);
    ASSERT_EQ(kvd_eth_setPortState(h_, 1, 1), 0);
    EXPECT_EQ(stats().netlink_requests, steady + 1);
}

// An interface deleted and made again under its name between two
// transactions has a new index: the next transaction resolves it by name.
TEST_F(LinuxBackend, AnInterfaceRecreatedBetweenTransactionsIsServed)
{
    open();
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth1", 1, 0, 1, ""), 0);
    ASSERT_EQ(kvd_eth_setPortState(h_, 1, 1), 0);
    commit();
    // The old index is kept to show that the recreated eth1 gets a different one.
    const int old_index = link("eth1").index;
    ASSERT_EQ(master_of("eth1"), "br-guest");
    delete_link(old_index);
    add_veth("eth1", "peer1");
    ASSERT_NE(link("eth1").index, old_index);

    int br = 99;
    // The recreated link is in no bridge, so the read gives -1; the commit enslaves it again by
    // name.
    ASSERT_EQ(kvd_if_pgetAttachedBridge(h_, "eth1", &br), 0);
    EXPECT_EQ(br, -1);
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth1", 1, 0, 1, ""), 0);
    ASSERT_EQ(kvd_eth_setPortState(h_, 1, 1), 0);
    commit();
    EXPECT_EQ(master_of("eth1"), "br-guest");
    EXPECT_TRUE(link("eth1").up());
}

// kvd_linux_status hands the whole status over as one JSON document: a
// buffer too small gets nothing but the size it needs; a port gone from the
// namespace is still reported, as a problem, with the rest of the host.
TEST_F(LinuxBackend, StatusIsOneDocumentAndSaysTheSizeItNeeds)
{
    open();
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth0", 0, 0, 1, ""), 0);
    ASSERT_EQ(kvd_dnscache_psetEnable(h_, "eth0", 1), 0);
    commit();
    kvd_linux_close(h_);
    h_ = nullptr;
    // Read after close, from the pid record in the state directory.
    const pid_t dnsmasq = daemon_pid(kDnsmasqPid);
    ASSERT_GT(dnsmasq, 0);

    // The first call, with 8 bytes, returns 2, clears the buffer and reports the size needed; the
    // second call with that size returns 0 and a terminated document for the parser.
    const auto status = [&] {
        char small[8] = "unset";
        char err[256] = {};
        int needed = 0;
        EXPECT_EQ(kvd_linux_status(host_file_.c_str(), small, sizeof small, &needed, err, sizeof err), 2)
            << err;
        EXPECT_STREQ(small, "");
        EXPECT_GT(needed, static_cast<int>(sizeof small));
        std::vector<char> buf(static_cast<std::size_t>(needed));
        EXPECT_EQ(kvd_linux_status(host_file_.c_str(), buf.data(), needed, &needed, err, sizeof err), 0)
            << err;
        return nlohmann::json::parse(buf.data());
    };
    nlohmann::json doc = status();
    EXPECT_EQ(doc.at("state_dir"), state_);
    ASSERT_EQ(doc.at("ports").size(), 3u);
    EXPECT_EQ(doc.at("ports")[0].at("name"), "eth0");
    EXPECT_EQ(doc.at("ports")[0].at("bridge"), "br-lan");
    bool dnsmasq_listed = false;
    // dnsmasq must be listed with the pid from its record and marked as wanted.
    for (const auto &d : doc.at("daemons"))
        if (d.at("name") == "dnsmasq")
            dnsmasq_listed = d.at("pid") == dnsmasq && d.at("wanted") == true;
    EXPECT_TRUE(dnsmasq_listed) << doc.dump();
    EXPECT_TRUE(doc.at("problems").empty()) << doc.dump();

    // With eth2 deleted the status still lists three ports, eth2 as not present, and one problem
    // line for it.
    delete_link(link("eth2").index);
    doc = status();
    ASSERT_EQ(doc.at("ports").size(), 3u);
    EXPECT_FALSE(doc.at("ports")[2].at("present"));
    EXPECT_EQ(doc.at("problems"),
              nlohmann::json::array({"port eth2: not in this network namespace (HOST.json lists it)"}));

    char buf[64] = {};
    char err[256] = {};
    int needed = 0;
    // An unreadable HOST.json gives status 1, and the message starts with the file's path.
    write_host(R"("ports": ["eth0"], "bogus": 1)");
    EXPECT_EQ(kvd_linux_status(host_file_.c_str(), buf, sizeof buf, &needed, err, sizeof err), 1);
    EXPECT_EQ(std::string(err).rfind(host_file_ + ": ", 0), 0u) << err;
}

// kvd_linux_down takes the state directory's lock: while another process
// holds it, down waits (up to 10 s) and stops nothing before it has it.
TEST_F(LinuxBackend, DownWaitsForTheLockAndFailsWhenItIsNeverFreed)
{
    open();
    // lldpd started here is what down must stop once it gets the lock.
    ASSERT_EQ(kvd_lldpd_setEnable(h_, 1), 0);
    commit();
    const pid_t lldpd = daemon_pid(kLldpdPid);
    ASSERT_GT(lldpd, 0);
    kvd_linux_close(h_);
    h_ = nullptr;

    struct Case {
        int hold_ms; // -1: until the test ends it
        bool down_succeeds;
    };
    // One holder never lets go, so down fails and stops nothing; the other lets go after 1.5 s, so
    // down waits and then succeeds.
    for (const Case c : {Case{-1, false}, Case{1500, true}}) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            // The lock file is opened without O_CREAT, so it must already be in the state
            // directory from the commit above.
            const int fd = ::open((state_ + "/lock").c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0)
                _exit(1);
            (void)!write(ready[1], "x", 1);
            // pause returns only on a signal; the parent ends this holder with SIGKILL after down
            // returns.
            if (c.hold_ms < 0)
                pause();
            std::this_thread::sleep_for(std::chrono::milliseconds(c.hold_ms));
            _exit(0);
        }
        // With the parent's write end closed, a holder that exits without writing makes read
        // return 0 and the ASSERT fail instead of blocking.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder has the lock";
        close(ready[0]);

        const auto t0 = std::chrono::steady_clock::now();
        char err[512] = {};
        const int rc = kvd_linux_down(host_file_.c_str(), err, sizeof err);
        const auto waited = std::chrono::steady_clock::now() - t0;
        if (c.hold_ms < 0)
            (void)kill(holder, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(holder, &status, 0), holder);
        if (c.down_succeeds) {
            EXPECT_EQ(rc, 0) << err;
            // 100 ms of slack, since the holder's sleep starts before the parent reads the byte
            // and starts the clock.
            EXPECT_GE(waited, std::chrono::milliseconds(c.hold_ms - 100)) << "down waited for the holder";
            EXPECT_EQ(daemon_pid(kLldpdPid), 0);
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(std::string(err).rfind(host_file_ + ": ", 0), 0u) << err;
            EXPECT_NE(std::string(err).find("another process has held this host"), std::string::npos) << err;
            EXPECT_EQ(daemon_pid(kLldpdPid), lldpd) << "nothing stopped without the lock";
        }
    }
}

TEST_F(LinuxBackend, ReadsFollowTheSimulatorsArgumentContract)
{
    open();
    int v = 0;
    char buf[8];
    // Null out-pointers get one common negative status, whichever call it is.
    EXPECT_EQ(kvd_eth_pgetPortState(h_, 0, nullptr), kvd_eth1x_pgetRole(h_, "eth0", nullptr));
    EXPECT_LT(kvd_eth_pgetPortState(h_, 0, nullptr), 0);
    EXPECT_LT(kvd_eth_getPort2Eth(0, nullptr), 0);
    EXPECT_LT(kvd_eth1x_pgetNASID(h_, "eth0", buf, 0), 0);
    // An unknown port makes a pget return an error, while an is* read returns 0.
    EXPECT_LT(kvd_eth1x_pgetRole(h_, "nope", &v), 0);
    EXPECT_EQ(kvd_eth1x_isMacBypassEnabled(h_, "nope"), 0);
    EXPECT_EQ(kvd_dnscache_isEnabled(h_, "nope"), 0);
    EXPECT_LT(kvd_dnscache_psetEnable(h_, "nope", 1), 0);
    EXPECT_LT(kvd_eth1x_setNASID(h_, "eth0", nullptr), 0);
    EXPECT_LT(kvd_if_setVlanConfig(h_, "eth0", 0, 0, 1, nullptr), 0);

    // Texts are cut to the buffer and terminated; is* reads give the value.
    ASSERT_EQ(kvd_eth1x_setNASID(h_, "eth0", "a-long-nas-identifier"), 0);
    // An 8-byte buffer keeps 7 characters of the NAS-ID: "a-long-".
    ASSERT_EQ(kvd_eth1x_pgetNASID(h_, "eth0", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "a-long-");
    ASSERT_EQ(kvd_eth1x_setMacBypass(h_, "eth0", 1), 0);
    EXPECT_EQ(kvd_eth1x_isMacBypassEnabled(h_, "eth0"), 1);

    // AAA: replaced whole, fixed-size fields.
    AaaServerTables in{};
    std::strcpy(in.auth_addr[0], "198.18.0.11");
    in.auth_port[0] = 1812;
    std::strcpy(in.auth_secret[0], "s3cret");
    ASSERT_EQ(kvd_eth1x_setAAA(h_, "eth1", in.auth_addr, in.auth_port, in.auth_secret, in.acct_addr,
                               in.acct_port, in.acct_secret),
              0);
    AaaServerTables out{};
    // Filling the output with a nonzero byte shows the read wrote every field: an unset address
    // reads back as "".
    std::memset(&out, 0x7f, sizeof out);
    ASSERT_EQ(kvd_eth1x_pgetAAA(h_, "eth1", out.auth_addr, out.auth_port, out.auth_secret, out.acct_addr,
                                out.acct_port, out.acct_secret),
              0);
    EXPECT_STREQ(out.auth_addr[0], "198.18.0.11");
    EXPECT_EQ(out.auth_port[0], 1812);
    EXPECT_STREQ(out.auth_secret[0], "s3cret");
    EXPECT_STREQ(out.acct_addr[2], "");

    // LLDP values the store holds unset read KVD_NOT_SET and write nothing.
    kvd_linux_close(h_);
    h_ = nullptr;
    // mkdir's result is ignored; the directory may already exist, and atomic_write needs it.
    mkdir(state_.c_str(), 0700);
    // A null interval is stored unset: its read returns KVD_NOT_SET and leaves v as it was.
    ASSERT_EQ(atomic_write(state_, "platform.json", R"({"lldp": {"interval": null, "holdtime": 120}})"), 0);
    open();
    v = 1234;
    EXPECT_EQ(kvd_lldpd_pgetInterval(h_, &v), KVD_NOT_SET);
    EXPECT_EQ(v, 1234);
    // is_kvd_error counts KVD_NOT_SET as an error only when its second argument is 0.
    EXPECT_EQ(is_kvd_error(KVD_NOT_SET, 1), 0);
    EXPECT_NE(is_kvd_error(KVD_NOT_SET, 0), 0);
    ASSERT_EQ(kvd_lldpd_pgetHoldtime(h_, &v), 0);
    EXPECT_EQ(v, 120);

    // A handle that names no open host.
    KvdHandle stale = reinterpret_cast<KvdHandle>(&v);
    EXPECT_LT(kvd_eth_pgetNumPorts(stale), 0);
    EXPECT_EQ(kvd_lldpd_isEnabled(stale), 0);
    EXPECT_LT(kvd_eth1x_setRole(nullptr, "eth0", 1), 0);
    EXPECT_STREQ(kvd_strerror(0), "success");
}

TEST_F(LinuxBackend, DaemonsStartAtCommitAndAreLeftAloneWhenNothingChanged)
{
    open();
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth0", 0, 1, 1, "1-4094"), 0);
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth1", 0, 1, 1, "1-4094"), 0);
    ASSERT_EQ(kvd_lldpd_psetIfname(h_, 1, "eth0", 0), 0);
    ASSERT_EQ(kvd_lldpd_setEnable(h_, 1), 0);
    ASSERT_EQ(kvd_lldpd_setInterval(h_, 5), 0);
    ASSERT_EQ(kvd_lldpd_setHoldtime(h_, 12), 0);
    ASSERT_EQ(kvd_dnscache_psetEnable(h_, "eth0", 1), 0);
    // Sets start no process; the commit spawns lldpd and dnsmasq and configures each once.
    EXPECT_EQ(stats().processes_spawned, 0u) << "sets start nothing";
    commit();
    EXPECT_EQ(stats().processes_spawned, 2u);
    EXPECT_EQ(stats().daemon_reconfigs, 2u);
    const pid_t lldpd = daemon_pid(kLldpdPid);
    const pid_t dnsmasq = daemon_pid(kDnsmasqPid);
    ASSERT_GT(lldpd, 0);
    ASSERT_GT(dnsmasq, 0);
    std::string applied;
    ASSERT_EQ(read_small_file(state_ + "/" + kLldpdApplied, 4096, &applied), 0);
    // Holdtime 12 over interval 5 is 2.4, which rounds up to a tx-hold of 3.
    EXPECT_NE(applied.find("tx-hold 3"), std::string::npos) << "12 s at 5 s rounds up to 3: " << applied;
    EXPECT_NE(applied.find("interface-pattern eth0\n"), std::string::npos) << applied;
    std::string conf;
    ASSERT_EQ(read_small_file(state_ + "/" + kDnsmasqConf, 8192, &conf), 0);
    // dnsmasq listens on br-lan, the bridge of eth0, the port with the cache on.
    EXPECT_NE(conf.find("interface=br-lan\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("no-resolv\n"), std::string::npos);
    EXPECT_NE(conf.find("server=198.18.9.1\n"), std::string::npos);
    EXPECT_NE(conf.find("host-record=printer.lan,198.18.1.20\n"), std::string::npos);

    // The DNS rule drops DNS from the ports with the cache off.
    const std::string rules = nft_list();
    // eth0 has the cache and is not in the rule; eth1 without it has its DNS dropped.
    EXPECT_EQ(rules.find("\"eth0\""), std::string::npos) << rules;
    EXPECT_NE(rules.find("iifname \"eth1\""), std::string::npos) << rules;
    EXPECT_NE(rules.find("th dport 53 drop"), std::string::npos) << rules;

    // The same settings again, from a new open: nothing restarted, nothing
    // written, no process.
    open();
    EXPECT_EQ(kvd_lldpd_isEnabled(h_), 1);
    EXPECT_EQ(kvd_dnscache_isEnabled(h_, "eth0"), 1);
    ASSERT_EQ(kvd_lldpd_setEnable(h_, 1), 0);
    ASSERT_EQ(kvd_lldpd_setInterval(h_, 5), 0);
    ASSERT_EQ(kvd_dnscache_psetEnable(h_, "eth0", 1), 0);
    commit();
    EXPECT_EQ(stats().processes_spawned, 0u);
    EXPECT_EQ(stats().store_writes, 0u);
    EXPECT_EQ(stats().daemon_reconfigs, 0u);
    EXPECT_EQ(daemon_pid(kLldpdPid), lldpd);
    EXPECT_EQ(daemon_pid(kDnsmasqPid), dnsmasq);

    // A changed interval reconfigures lldpd in place, once.
    ASSERT_EQ(kvd_lldpd_setInterval(h_, 7), 0);
    ASSERT_EQ(kvd_lldpd_setHoldtime(h_, 70), 0);
    commit();
    EXPECT_EQ(stats().daemon_reconfigs, 1u);
    EXPECT_EQ(stats().processes_spawned, 0u);
    EXPECT_EQ(daemon_pid(kLldpdPid), lldpd);

    // Killed by hand: the next open reads LLDP as off, the commit starts it.
    ASSERT_EQ(kill(lldpd, SIGKILL), 0);
    // Waits up to 200 × 10 ms for the pid record to stop matching a live lldpd.
    for (int i = 0; i < 200 && daemon_pid(kLldpdPid) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open();
    EXPECT_EQ(kvd_lldpd_isEnabled(h_), 0);
    ASSERT_EQ(kvd_lldpd_setEnable(h_, 1), 0);
    EXPECT_EQ(kvd_lldpd_isEnabled(h_), 1);
    commit();
    // The store already held LLDP enabled, so the restart spawns one process and writes nothing.
    EXPECT_EQ(stats().processes_spawned, 1u);
    EXPECT_EQ(stats().store_writes, 0u);
    const pid_t restarted = daemon_pid(kLldpdPid);
    EXPECT_GT(restarted, 0);
    EXPECT_NE(restarted, lldpd);
    EXPECT_EQ(daemon_pid(kDnsmasqPid), dnsmasq);

    // LLDP off stops lldpd; the cache on every port removes the DNS rule.
    ASSERT_EQ(kvd_lldpd_setEnable(h_, 0), 0);
    ASSERT_EQ(kvd_dnscache_psetEnable(h_, "eth1", 1), 0);
    ASSERT_EQ(kvd_dnscache_psetEnable(h_, "eth2", 1), 0);
    commit();
    EXPECT_EQ(daemon_pid(kLldpdPid), 0);
    EXPECT_EQ(nft_list(), "");
    EXPECT_EQ(daemon_pid(kDnsmasqPid), dnsmasq) << "still the same bridges";
}

TEST_F(LinuxBackend, DownStopsDaemonsAndRemovesTheTableButKeepsTheRest)
{
    open();
    ASSERT_EQ(kvd_if_setVlanConfig(h_, "eth0", 0, 1, 1, "1-4094"), 0);
    ASSERT_EQ(kvd_lldpd_setEnable(h_, 1), 0);
    ASSERT_EQ(kvd_dnscache_psetEnable(h_, "eth0", 1), 0);
    commit();
    const pid_t lldpd = daemon_pid(kLldpdPid);
    const pid_t dnsmasq = daemon_pid(kDnsmasqPid);
    ASSERT_GT(lldpd, 0);
    ASSERT_GT(dnsmasq, 0);
    ASSERT_NE(nft_list(), "");
    kvd_linux_close(h_);
    h_ = nullptr;

    char err[256] = {};
    // Down stops the daemons and removes the nftables table but leaves bridges, enslaved ports and
    // the store in place.
    ASSERT_EQ(kvd_linux_down(host_file_.c_str(), err, sizeof err), 0) << err;
    EXPECT_EQ(daemon_pid(kLldpdPid), 0);
    EXPECT_EQ(daemon_pid(kDnsmasqPid), 0);
    EXPECT_EQ(nft_list(), "");
    EXPECT_EQ(master_of("eth0"), "br-lan");
    EXPECT_EQ(access((state_ + "/platform.json").c_str(), F_OK), 0);
    // Twice is fine.
    EXPECT_EQ(kvd_linux_down(host_file_.c_str(), err, sizeof err), 0) << err;
}

TEST_F(LinuxBackend, ReadOnlyCreatesAndWritesNothing)
{
    // A read-only open makes no state directory; reads work, every set is refused, and the commit
    // changes nothing.
    open(KVD_LINUX_READ_ONLY);
    struct stat st {};
    EXPECT_NE(stat(state_.c_str(), &st), 0) << "no state directory";
    int v = -1;
    ASSERT_EQ(kvd_if_pgetAttachedBridge(h_, "eth0", &v), 0);
    EXPECT_EQ(v, -1);
    EXPECT_LT(kvd_if_setVlanConfig(h_, "eth0", 0, 1, 1, "1"), 0);
    EXPECT_LT(kvd_eth_setPortState(h_, 0, 1), 0);
    EXPECT_LT(kvd_lldpd_setEnable(h_, 1), 0);
    EXPECT_LT(kvd_eth1x_setRole(h_, "eth0", 1), 0);
    EXPECT_STREQ(kvd_strerror(kvd_eth1x_setRole(h_, "eth0", 1)), "host is open read-only");
    commit();
    EXPECT_NE(stat(state_.c_str(), &st), 0);
    EXPECT_EQ(link("br-lan").index, 0) << "no bridge made";
    EXPECT_FALSE(link("eth0").up());
    EXPECT_EQ(stats().store_writes + stats().processes_spawned, 0u);
}

std::vector<std::string> actions_of(KvdHandle h)
{
    std::vector<std::string> out;
    char buf[256];
    // At most 100 action lines are read, each cut to 256 bytes.
    for (int i = 0; i < 100 && kvd_linux_action(h, i, buf, sizeof buf) == 0; ++i)
        out.emplace_back(buf);
    return out;
}

// The sets a plan makes, each with the status it gets.
std::vector<int> plan_sets(KvdHandle h)
{
    // Statuses come back in call order; the second, sixth and eighth sets are refused, and eth1's
    // accepted tuple follows its refused one.
    return {kvd_if_setVlanConfig(h, "eth0", 0, 1, 1, "1-4094"),
            kvd_if_setVlanConfig(h, "eth1", 0, 1, 1, "1-9999,abc"),
            kvd_if_setVlanConfig(h, "eth1", 1, 0, 20, "20"),
            kvd_eth_setPortState(h, 2, 1),
            kvd_if_setVlanConfig(h, "eth2", 0, 1, 1, "1"),
            kvd_eth1x_setNASID(h, "eth2", "lab\nauth_server_addr=198.18.66.6"),
            kvd_lldpd_setEnable(h, 1),
            kvd_lldpd_setEnable(h, 7)};
}

// A dry run answers every set as a real open would, keeps the result in
// its models (reads see it), and leaves the kernel, the state directory
// and the daemons as they were; its commit lists what it would do.
TEST_F(LinuxBackend, DryRunAnswersAsARealOpenAndTouchesNothing)
{
    // In a dry run the moves stay in the model, where reads see them, and the commit only records
    // the actions and notices.
    open(KVD_LINUX_DRY_RUN);
    const std::vector<int> planned = plan_sets(h_);
    int br = -1;
    ASSERT_EQ(kvd_if_pgetAttachedBridge(h_, "eth0", &br), 0);
    EXPECT_EQ(br, 0) << "the move is in the model";
    EXPECT_EQ(kvd_lldpd_isEnabled(h_), 1);
    commit();
    const std::vector<std::string> would = actions_of(h_);
    const std::vector<std::string> would_notice = notices();
    struct stat st {};
    EXPECT_NE(stat(state_.c_str(), &st), 0) << "no state directory";
    EXPECT_EQ(link("br-lan").index, 0) << "no bridge made";
    EXPECT_EQ(master_of("eth0"), "");
    EXPECT_FALSE(link("eth2").up());
    EXPECT_EQ(stats().store_writes + stats().processes_spawned, 0u);
    EXPECT_EQ(nft_list(), "");

    open();
    // A real open gives the same status for every set as the dry run did.
    EXPECT_EQ(plan_sets(h_), planned);
    EXPECT_NE(planned[1], 0) << "a malformed member list is refused";
    EXPECT_NE(planned[5], 0) << "a NAS-ID with a newline is refused";
    EXPECT_NE(planned[7], 0);
    commit();
    std::vector<std::string> did = actions_of(h_);
    for (std::string &line : did)
        line = line.substr(0, line.find(" (pid "));
    EXPECT_EQ(would, did);
    EXPECT_EQ(would_notice, notices());
    for (const char *line : {"bridge br-lan created", "eth0 moved to br-lan", "bridge br-guest created",
                             "eth1 moved to br-guest", "eth2 moved to br-lan", "lldpd started"})
        EXPECT_NE(std::find(would.begin(), would.end(), line), would.end()) << line;
    EXPECT_EQ(master_of("eth0"), "br-lan");
    EXPECT_NE(daemon_pid(kLldpdPid), 0);
}

TEST_F(LinuxBackend, PreflightRefusesAStateDirectoryTooLongForItsSockets)
{
    char err[512] = {};
    EXPECT_EQ(kvd_linux_preflight(host_file_.c_str(), err, sizeof err), 0) << err;
    // Short enough for a directory, too long for
    // <state>/wpa_supplicant-eth0.ctrl/eth0 in a sun_path.
    state_ = dir_ + "/" + std::string(90, 's');
    // write_host takes the new state_, so HOST.json now names the long directory.
    write_host(R"("ports": ["eth0", "eth1", "eth2"])");
    ASSERT_NE(kvd_linux_preflight(host_file_.c_str(), err, sizeof err), 0);
    EXPECT_NE(std::string(err).find("too long"), std::string::npos) << err;
    EXPECT_NE(std::string(err).find(host_file_), std::string::npos) << err;
    struct stat st {};
    EXPECT_NE(stat(state_.c_str(), &st), 0) << "nothing made";
}

TEST_F(LinuxBackend, OneHostPerProcess)
{
    open();
    KvdHandle second = nullptr;
    char err[256] = {};
    // While one host is open a second open is refused and its handle stays null.
    EXPECT_NE(kvd_linux_open(host_file_.c_str(), 0, &second, err, sizeof err), 0);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(std::string(err).find("already open"), std::string::npos) << err;
    kvd_linux_close(h_);
    h_ = nullptr;
    // After the close, the null handle and any other get the same answer; close(nullptr) is
    // accepted.
    EXPECT_EQ(kvd_eth_pgetNumPorts(second), kvd_eth_pgetNumPorts(nullptr));
    char name[KVD_IFNAME_LEN];
    EXPECT_LT(kvd_eth_getPort2Eth(0, name), 0) << "no open host";
    kvd_linux_close(nullptr);
}

// The paths that close a port when something fails, each made to fail: a
// kernel that acknowledges the lock and does not hold it (or cannot tell),
// for eth0 only. The commit's close fails: eth0 leaves its bridge, the
// commit names it, and no daemon serves it afterwards; eth1 beside it is
// closed as usual.
std::optional<bool> eth0_not_held(kvdlinux::portaccess::BridgePort &bp)
{
    // For eth0 the lock readback reports the lock not held; every other port is read from the
    // kernel.
    return bp.ifname() == "eth0" ? std::optional<bool>(false) : bp.locked();
}
std::optional<bool> eth0_cannot_tell(kvdlinux::portaccess::BridgePort &bp)
{
    // For eth0 the readback cannot tell; other ports still read the kernel.
    return bp.ifname() == "eth0" ? std::nullopt : bp.locked();
}

// Installs a lock readback for its scope and resets it to nullptr on destruction; being
// non-copyable, it resets once.
class LockSeam {
public:
    explicit LockSeam(kvdlinux::portaccess::LockReadback read)
    {
        kvdlinux::portaccess::set_lock_readback(read);
    }
    ~LockSeam() { kvdlinux::portaccess::set_lock_readback(nullptr); }
    LockSeam(const LockSeam &) = delete;
    LockSeam &operator=(const LockSeam &) = delete;
};

TEST_F(LinuxBackend, APortWhoseCloseFailsInTheCommitLeavesItsBridgeAndIsNeverServed)
{
    const struct {
        const char *name;
        kvdlinux::portaccess::LockReadback read;
    } seams[] = {{"not held", eth0_not_held}, {"cannot tell", eth0_cannot_tell}};
    for (const auto &seam : seams) {
        SCOPED_TRACE(seam.name);
        // Both ports open in br-lan first, through the library.
        open();
        for (const char *port : {"eth0", "eth1"}) {
            ASSERT_EQ(kvd_eth1x_setRole(h_, port, 0), 0);
            ASSERT_EQ(kvd_if_setVlanConfig(h_, port, 0, 0, 1, "1"), 0);
            // The port index is the digit in the name: "eth0" gives 0.
            ASSERT_EQ(kvd_eth_setPortState(h_, port[3] - '0', 1), 0);
        }
        commit();
        kvd_linux_close(h_);
        h_ = nullptr;
        ASSERT_EQ(master_of("eth0"), "br-lan");

        // Host is opened directly so the commit can run while the seam is installed.
        auto host = Host::open(host_file_, 0);
        ASSERT_TRUE(host.ok()) << host.error().message();
        // Both ports become authenticators with one RADIUS server each, written into the store's
        // model.
        const int st = (*host)->update([](Store &s) {
            for (std::size_t i : {0U, 1U}) {
                s.ports[i].dot1x.role = 2;
                s.ports[i].dot1x.auth_servers[0] = Server{"198.18.1.2", 1812, "lab-secret"};
            }
        });
        ASSERT_EQ(st, 0);
        Error e;
        {
            const LockSeam seam_in_place(seam.read);
            // The transaction is ended before the commit; both run inside the seam's scope.
            ASSERT_TRUE((*host)->end_transaction().ok());
            e = (*host)->commit();
        }
        EXPECT_FALSE(e.ok());
        EXPECT_NE(e.message().find("eth0"), std::string::npos) << e.message();
        // eth0's close failed, so the commit takes it out of br-lan; eth1 stays in br-lan, locked.
        EXPECT_EQ(master_of("eth0"), "") << "out of its bridge, it forwards nothing";
        EXPECT_EQ(master_of("eth1"), "br-lan");
        kvdlinux::portaccess::BridgePort eth1;
        ASSERT_EQ(eth1.open("eth1"), "");
        EXPECT_EQ(eth1.locked(), std::optional<bool>(true));
        // Never served: hostapd has no file for it, the authorizer no entry.
        struct stat none {};
        // No hostapd configuration and no authorizer line for eth0 show it is not served.
        EXPECT_NE(stat((state_ + "/hostapd-eth0.conf").c_str(), &none), 0);
        std::ifstream ports(state_ + "/eth-portauth.ports");
        const std::string served((std::istreambuf_iterator<char>(ports)), std::istreambuf_iterator<char>());
        EXPECT_EQ(served.find("eth0"), std::string::npos) << served;
        // An apply after it (the kernel holding locks again) brings eth0
        // back, closed.
        (*host).reset();
        open();
        for (const char *port : {"eth0", "eth1"})
            ASSERT_EQ(kvd_if_setVlanConfig(h_, port, 0, 0, 1, "1"), 0);
        char err[512] = {};
        (void)kvd_linux_commit(h_, err, sizeof err);
        EXPECT_EQ(master_of("eth0"), "br-lan");
        kvdlinux::portaccess::BridgePort eth0;
        ASSERT_EQ(eth0.open("eth0"), "");
        EXPECT_EQ(eth0.locked(), std::optional<bool>(true));
        kvd_linux_close(h_);
        h_ = nullptr;
        char down_err[256] = {};
        // Down after each seam, so the next iteration starts with no daemon running.
        ASSERT_EQ(kvd_linux_down(host_file_.c_str(), down_err, sizeof down_err), 0) << down_err;
    }
}

} // namespace

// kvd_linux_check_value (what `ethcfg validate` asks): each refusal of a
// text has its own status, and why says the reason.
TEST(LinuxCheckValue, EachRefusedTextHasItsOwnStatusAndReason)
{
    struct Case {
        int kind;
        std::string text;
        int status;
        const char *why;
    };
    // A secret exactly KVD_AAA_SECRET_LEN characters long is refused as too long.
    const std::string long_secret(KVD_AAA_SECRET_LEN, 's');
    const Case cases[] = {
        {KVD_LINUX_CHECK_SECRET, "good secret", 0, ""},
        {KVD_LINUX_CHECK_SECRET, "two\nlines", kvdlinux::kControlCharacter,
         "value holds a control character"},
        {KVD_LINUX_CHECK_SECRET, long_secret, kvdlinux::kTextTooLong, "value is too long"},
        {KVD_LINUX_CHECK_SERVER_ADDRESS, "198.18.0.1", 0, ""},
        {KVD_LINUX_CHECK_SERVER_ADDRESS, "radius.lan", kvdlinux::kNotAnAddress,
         "RADIUS server address is not an IP address"},
        {KVD_LINUX_CHECK_SERVER_ADDRESS, "198.18.0.1\t", kvdlinux::kControlCharacter,
         "value holds a control character"},
    };
    for (const Case &c : cases) {
        // why starts empty, and an accepted value must leave it empty.
        char why[128] = "";
        EXPECT_EQ(kvd_linux_check_value(c.kind, c.text.c_str(), 0, why, sizeof why), c.status) << c.text;
        EXPECT_STREQ(why, c.why) << c.text;
    }
}
