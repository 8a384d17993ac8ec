// Who the platform trusts, as data: the local proxy's sockets against its
// pid's descriptors, a process's users and tracer, a station reply's
// address, the name checks written for radsecproxy and wpa_supplicant.
#include "ctrl_client.h"
#include "process_owner.h"
#include "radius_proxy.h"
#include "socket_owner.h"
#include "wpa_supplicant_conf.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

using kvdlinux::UdpSocket;

// The header line /proc/net/udp prints before its rows.
constexpr const char *kHeader =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
    "pointer drops\n";

// One /proc/net/udp row with the given local address and inode; the other columns are fixed, state
// 07.
std::string row(const char *local, unsigned long inode)
{
    return std::string("  12: ") + local +
           " 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 " +
           std::to_string(inode) + " 2 0000000000000000 0\n";
}

TEST(ProxySockets, OursOnlyWhenOurPidHoldsEverySocketThatReceivesTheLoopbackPort)
{
    // 127.0.0.1 as /proc/net/udp prints it on this machine.
    const std::string lo =
        kvdlinux::parse_udp_table(std::string(kHeader) + row("0100007F:0714", 1), false)->front().local_addr;
    // An IPv4 address in this table is 8 hex digits.
    ASSERT_EQ(lo.size(), 8U);
    // The two ports in the table's own hex form, appended to the loopback address.
    const std::string lo1812 = lo + ":0714", lo1813 = lo + ":0715";
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, unsigned long>> rows;
        // Inodes of the sockets the proxy's pid holds, as read from its descriptors.
        std::set<unsigned long long> held;
        bool ours;
    } cases[] = {
        {"both ours", {{lo1812, 10}, {lo1813, 11}}, {10, 11}, true},
        {"a stranger on 1812", {{lo1812, 20}, {lo1813, 11}}, {10, 11}, false},
        {"a stranger on the wildcard beside ours",
         {{lo1812, 10}, {"00000000:0714", 21}, {lo1813, 11}},
         {10, 11},
         false},
        {"nobody on 1813", {{lo1812, 10}}, {10}, false},
        {"another port does not matter", {{lo1812, 10}, {lo1813, 11}, {lo + ":0035", 30}}, {10, 11}, true},
        {"another address does not matter",
         {{lo1812, 10}, {lo1813, 11}, {"0A0A0A0A:0714", 31}},
         {10, 11},
         true},
    };
    // Each case lists rows of /proc/net/udp; ownership needs every socket that receives loopback
    // traffic on either port to be one of the held inodes, and both ports to be present.
    for (const Case &c : cases) {
        std::string text = kHeader;
        for (const auto &[local, inode] : c.rows)
            text += row(local.c_str(), inode);
        const auto table = kvdlinux::parse_udp_table(text, false);
        ASSERT_TRUE(table) << c.name;
        // An empty string from loopback_ports_owned means owned; any text names why not.
        EXPECT_EQ(kvdlinux::loopback_ports_owned(*table, c.held, {1812, 1813}).empty(), c.ours) << c.name;
    }
}

TEST(ProxySockets, TheIpv6WildcardReceivesTheLoopbackToo)
{
    // An IPv6 row whose local address is the all-zero wildcard, the form that also takes IPv4
    // loopback traffic.
    const std::string text =
        "  sl  local_address                         remote_address                        "
        "st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "  5: 00000000000000000000000000000000:0714 00000000000000000000000000000000:0000 07 "
        "00000000:00000000 00:00000000 00000000 65534        0 4444 2 0000000000000000 0\n";
    // true selects the IPv6 table's wider address column.
    const auto table = kvdlinux::parse_udp_table(text, true);
    ASSERT_TRUE(table && table->size() == 1);
    EXPECT_TRUE(kvdlinux::receives_loopback(table->front()));
    // With no inode held, the wildcard row belongs to someone else, and the message names the IPv4
    // loopback address and port.
    EXPECT_EQ(kvdlinux::loopback_ports_owned(*table, {}, {1812}),
              "127.0.0.1:1812 is held by another process");
}

TEST(ProcessOwner, UsersAndTracerFromProcStatus)
{
    // The Uid line gives real, effective and further ids in order; TracerPid gives the tracing
    // process, 0 for none.
    const auto root = kvdlinux::parse_process_status("Name:\thostapd\nTracerPid:\t0\nUid:\t0\t0\t0\t0\n");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->real, 0U);
    EXPECT_EQ(root->tracer, 0);
    const auto nobody = kvdlinux::parse_process_status("TracerPid:\t77\nUid:\t65534\t0\t65534\t0\n");
    ASSERT_TRUE(nobody);
    EXPECT_EQ(nobody->real, 65534U);
    EXPECT_EQ(nobody->effective, 0U);
    EXPECT_EQ(nobody->tracer, 77);
    // Refused: a missing TracerPid, a Uid line with too few fields, a non-numeric tracer and a uid
    // too large to hold.
    for (const char *bad :
         {"Uid:\t0\t0\t0\t0\n", "TracerPid:\t0\nUid:\t0\t0\n", "TracerPid:\tx\nUid:\t0\t0\t0\t0\n",
          "TracerPid:\t0\nUid:\t99999999999\t0\t0\t0\n"})
        EXPECT_FALSE(kvdlinux::parse_process_status(bad)) << bad;
    // This test's own process: ours, untraced (unless run under a debugger).
    EXPECT_TRUE(kvdlinux::runs_as_us(getpid()));
}

TEST(StationReply, TheFirstLineMustBeAMacAddress)
{
    // A reply whose first line is a MAC, then a flags line with [AUTHORIZED] and a vlan_id line.
    const auto s =
        kvdlinux::portaccess::parse_station("02:00:5e:10:00:0b\nflags=[AUTH][AUTHORIZED]\nvlan_id=20\n");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->authorized);
    EXPECT_EQ(s->vlan_id, 20);
    // Refused: an error word, a first line with more than the MAC, and an empty first line.
    for (const char *bad : {"FAIL\n", "02:00:5e:10:00:0b 1\nflags=[AUTHORIZED]\n", "\nflags=[AUTHORIZED]\n"})
        EXPECT_FALSE(kvdlinux::portaccess::parse_station(bad)) << bad;
}

// A host with one TLS upstream on port 2083 whose expected server name is the only thing that
// varies.
kvdlinux::portaccess::HostContext tls_host(const std::string &server_name)
{
    kvdlinux::portaccess::ProxyUpstream up;
    up.addr = "198.18.9.2";
    up.tls = true;
    up.auth_port = up.acct_port = 2083;
    up.secret = "radsec";
    up.ca_cert = "/etc/ethcfg/ca.pem";
    up.client_cert = "/etc/ethcfg/c.pem";
    up.client_key = "/etc/ethcfg/k.pem";
    up.server_name = server_name;
    kvdlinux::portaccess::HostContext h{
        "/run/ethcfg-test", "198.18.1.1", "02:00:00:00:00:01", "", 3600, {up}};
    return h;
}

TEST(ServerNames, RadSecUpstreamsAreCheckedByName)
{
    // The second argument is a 32-hex-digit string passed straight to the writer.
    const auto by_address =
        kvdlinux::portaccess::radsecproxy_config(tls_host(""), "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(by_address.ok()) << by_address.error().message();
    // Without a name the certificate name check stays on rather than being switched off.
    EXPECT_NE(by_address->find("\tCertificateNameCheck on\n"), std::string::npos) << *by_address;
    EXPECT_EQ(by_address->find("CertificateNameCheck off"), std::string::npos);

    const auto by_name = kvdlinux::portaccess::radsecproxy_config(tls_host("radius.example"),
                                                                  "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(by_name.ok()) << by_name.error().message();
    // A given name becomes an anchored CN pattern, with its dot bracketed so it matches only a
    // literal dot.
    EXPECT_NE(by_name->find("\tMatchCertificateAttribute CN:/^radius[.]example$/\n"), std::string::npos)
        << *by_name;
}

TEST(ServerNames, ASupplicantGivenANameMatchesIt)
{
    kvdlinux::portaccess::PortSettings port;
    port.ifname = "eth0";
    port.role = 4;
    port.eap_identity = "ap";
    port.eap_password = "pw";
    kvdlinux::portaccess::HostContext h{"/run/ethcfg-test",   "",   "02:00:00:00:00:01",
                                        "/etc/ethcfg/ca.pem", 3600, {}};
    h.server_name = "radius.example";
    const auto conf = kvdlinux::portaccess::wpa_supplicant_config(port, h);
    ASSERT_TRUE(conf.ok()) << conf.error().message();
    // The name is written quoted on its own tab-indented line in the network block.
    EXPECT_NE(conf->find("\tdomain_match=\"radius.example\"\n"), std::string::npos) << *conf;
    h.server_name.clear();
    const auto unnamed = kvdlinux::portaccess::wpa_supplicant_config(port, h);
    ASSERT_TRUE(unnamed.ok()) << unnamed.error().message();
    // An empty name leaves the domain_match line out entirely.
    EXPECT_EQ(unnamed->find("domain_match"), std::string::npos);
}

} // namespace
