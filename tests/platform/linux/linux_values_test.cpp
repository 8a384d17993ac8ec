// The Linux backend's defences against values it does not trust: a store
// file edited by hand or damaged is refused whole with one line naming the
// file and the key; the writers of dnsmasq's and nftables' text refuse what
// would change their syntax; VLAN member lists with control characters are
// refused; the state directory must be private; daemons get none of the
// caller's environment; HOST.json's CA path cannot break the supplicant's
// file.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dnsmasq.h"
#include "dot1x_values.h"
#include "host_config.h"
#include "nft_rules.h"
#include "private_file.h"
#include "process.h"
#include "status_codes.h"
#include "store.h"
#include "temp_dir.h"
#include "vlan_members.h"

namespace {

using namespace kvdlinux;

// One damaged store text, and the exact message expected after the "FILE: " prefix.
struct DamagedStore {
    const char *name;
    std::string text;
    const char *message; // what follows "FILE: "
};

// Builds a store with the single port eth0 carrying the given raw JSON fields, so each case states
// only the field under test.
std::string port_with(const std::string &fields)
{
    return R"({"ports": [{"name": "eth0", )" + fields + "}]}";
}

std::vector<DamagedStore> damaged_stores()
{
    return {
        {"truncated", R"({"lldp": {"enabled": 1, "interv)", "not valid JSON"},
        {"not-json", "enabled=1\n", "not valid JSON"},
        {"wrong-type", port_with(R"("dot1x": {"role": "2"})"),
         "wrong type at ports[0].dot1x.role: expected an integer"},
        {"unknown-key", port_with(R"("dot1x": {"rol": 2})"), "unknown key \"rol\" at ports[0].dot1x"},
        {"role-out-of-range", port_with(R"("dot1x": {"role": 9})"),
         "port \"eth0\" dot1x.role: 802.1X role must be 0 to 4"},
        {"interval-out-of-range", R"({"lldp": {"interval": 0}})",
         "lldp.interval: LLDP interval must be 1..3600 seconds"},
        {"switch-out-of-range", port_with(R"("dnscache": 2)"),
         "port \"eth0\" dnscache: value must be 0 or 1"},
        {"nas-id-newline", port_with(R"("dot1x": {"nas_id": "lab\nauth_server_addr=198.18.66.6"})"),
         "port \"eth0\" dot1x.nas_id: value holds a control character"},
        {"nas-id-nul", port_with(R"("dot1x": {"nas_id": "lab\u0000x"})"),
         "port \"eth0\" dot1x.nas_id: value holds a control character"},
        {"secret-too-long",
         port_with(R"("dot1x": {"auth_servers": [{"addr": "198.18.0.1", "port": 1812, "secret": ")" +
                   std::string(65, 's') + R"("}]})"),
         "port \"eth0\" dot1x.auth_servers: value is too long"},
        {"server-name",
         port_with(R"("dot1x": {"acct_servers": [{"addr": "radius.lab", "port": 1813, "secret": "s"}]})"),
         "port \"eth0\" dot1x.acct_servers: RADIUS server address is not an IP address"},
        {"identity-too-long", port_with(R"("dot1x": {"eap_identity": ")" + std::string(256, 'i') + R"("})"),
         "port \"eth0\" dot1x.eap_identity: value is too long"},
        {"members-newline", port_with(R"("vlan": {"type": 1, "members": "1\n,2"})"),
         "port \"eth0\" vlan.members: value holds a control character"},
        {"members-garbage", port_with(R"("vlan": {"type": 1, "members": "1;reboot"})"),
         "port \"eth0\" vlan.members: VLAN members must be like \"1,10-20\" with ids 1..4094"},
        {"untag-out-of-range", port_with(R"("vlan": {"untag_id": 4095})"),
         "port \"eth0\" vlan.untag_id: untagged VLAN id must be 0..4094"},
    };
}

TEST(LinuxStoreReadBack, DamagedStoreIsRefusedWholeWithOneLineNamingTheFileAndTheKey)
{
    for (const DamagedStore &c : damaged_stores()) {
        // The third argument lists the ports the store may name; eth0 is among them.
        const auto store = parse_store("/st/platform.json", c.text, {"eth0", "eth1"});
        EXPECT_FALSE(store.ok()) << c.name;
        // The whole message must match exactly, so a damaged store yields one line and not a list
        // of faults.
        EXPECT_EQ(store.error().message(), std::string("/st/platform.json: ") + c.message) << c.name;
    }
}

TEST(LinuxStoreReadBack, EveryValueASetWouldStoreReadsBack)
{
    // Values at their limits, with quotes, backslashes, braces, '#', '=' and non-ASCII, must all
    // read back. A newline is allowed in eap_identity but refused in nas_id.
    const std::string text =
        port_with(R"("vlan": {"type": 1, "untag_id": 0, "members": " 1, 10-20 "}, "dnscache": 1, "lldp": 1,
                     "dot1x": {"role": 4, "nas_id": "a\"b\\c}d#e=f \u00e9", "eap_identity": "x\ny",
                               "eap_password": ")" +
                  std::string(255, 'p') + R"(",
                               "auth_servers": [{"addr": "2001:db8::1", "port": 65535, "secret": ")" +
                  std::string(64, 's') + R"("}]})");
    const auto store = parse_store("/st/platform.json", text, {"eth0"});
    ASSERT_TRUE(store.ok()) << store.error().message();
    const PortStore &p = store->ports[0];
    // Members keep their surrounding spaces as stored; only the syntax check trims them.
    EXPECT_EQ(p.vlan.members, " 1, 10-20 ");
    EXPECT_EQ(p.dot1x.nas_id, "a\"b\\c}d#e=f \xc3\xa9");
    EXPECT_EQ(p.dot1x.eap_identity, "x\ny"); // hex-encoded for wpa_supplicant: any byte travels
    EXPECT_EQ(p.dot1x.eap_password.size(), 255u);
    EXPECT_EQ(p.dot1x.auth_servers[0].secret.size(), 64u);
}

TEST(LinuxVlanMembers, ControlCharactersAreRefusedBeforeTheSyntax)
{
    // Control characters are checked before the syntax, so "1\n" gives kControlCharacter rather
    // than kBadMembers. 0x7f counts as one too, and the empty list is valid. "1\\n" holds a real
    // backslash and an 'n', so it fails only on syntax.
    const struct {
        std::string text;
        int status;
    } cases[] = {
        {"", kOk},
        {"1,10-20", kOk},
        {" 1 , 4094 ", kOk},
        {"1\n", kControlCharacter},
        {"1\r,2", kControlCharacter},
        {"1\t,2", kControlCharacter},
        {std::string("1\x7f"), kControlCharacter},
        {"1\"", kBadMembers},
        {"1\\n", kBadMembers},
        {"1}", kBadMembers},
        {"# 1", kBadMembers},
        {"1=2", kBadMembers},
        {"\xc3\xa9", kBadMembers},
        {"0", kBadMembers},
        {"4095", kBadMembers},
        {"20-10", kBadMembers},
        {std::string(kMembersMax + 1, '1'), kTextTooLong},
    };
    for (const auto &c : cases)
        EXPECT_EQ(members_status(c.text.c_str()), c.status) << c.text;
    // A null pointer is refused as an argument, not as member text.
    EXPECT_EQ(members_status(nullptr), kBadArgument);
    EXPECT_STREQ(status_text(kControlCharacter), "value holds a control character");
}

// A guest VLAN: 1..4094, only on a VLAN-aware port, never VLAN 1 nor one
// of the port's own; the set and `validate --host` (its text form) agree.
TEST(LinuxGuestVlan, RangeAwarenessAndThePortsOwnVlans)
{
    // type 1 is a trunk and type 0 an access port, as the case comments show; aware marks a
    // VLAN-aware port, and want is the expected status.
    struct Case {
        int vid;
        int aware;
        int type;
        int untag;
        const char *members;
        int want;
    } cases[] = {
        {0, 0, 0, 1, "", kOk}, // none: always taken
        {30, 1, 0, 1, "", kOk},
        {4094, 1, 1, 10, "20-30", kOk},
        {4095, 1, 0, 1, "", kBadGuestVid},
        {-1, 1, 0, 1, "", kBadGuestVid},
        {30, 0, 0, 1, "", kGuestNotAware},
        {1, 1, 0, 10, "", kGuestVidTaken},          // the host's VLAN
        {10, 1, 0, 10, "", kGuestVidTaken},         // the port's untagged VLAN
        {25, 1, 1, 10, "5, 20-30", kGuestVidTaken}, // a trunk's tagged member
        {25, 1, 0, 10, "20-30", kOk},               // an access port joins no members
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.vid) + " on " + std::to_string(c.type) + "/" + std::to_string(c.untag) +
                     "/" + c.members);
        EXPECT_EQ(kvdlinux::guest_vid_status(c.vid, c.aware, c.type, c.untag, c.members), c.want);
        // The text form is "aware type untag members", separated by spaces. The members come last
        // so they can themselves hold spaces, as in "5, 20-30".
        const std::string text = std::to_string(c.aware) + " " + std::to_string(c.type) + " " +
                                 std::to_string(c.untag) + " " + c.members;
        EXPECT_EQ(kvdlinux::guest_vid_text_status(c.vid, text.c_str()), c.want);
    }
    // Text that does not fit that form is a bad argument, not a VLAN verdict.
    EXPECT_EQ(kvdlinux::guest_vid_text_status(30, "not a port"), kvdlinux::kBadArgument);
}

TEST(LinuxDaemonText, DnsmasqAndNftablesWritersRefuseWhatWouldChangeTheirSyntax)
{
    DnsmasqSettings good;
    good.bridges = {"br-lan"};
    good.upstream = {"198.18.9.1"};
    good.hosts = {{"printer.lan", "198.18.1.20"}};
    // The config takes the state directory, and the log file is placed inside it.
    const auto text = dnsmasq_config("/run/st", good);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_NE(text->find("\ninterface=br-lan\n"), std::string::npos);
    EXPECT_NE(text->find("\nlog-facility=/run/st/dnsmasq.log\n"), std::string::npos);

    // Each name carries something dnsmasq or nft text could read as syntax: a line break, a quote,
    // a comment sign, a list comma, a space or a backslash. Empty and non-ASCII names are refused
    // as well.
    const std::vector<std::string> hostile = {
        "br\nserver=198.18.66.6", "br\r", "br\"x", "br#x", "br,x", "br x", "", "br\\x", "br\xc3\xa9"};
    for (const std::string &name : hostile) {
        DnsmasqSettings s = good;
        s.bridges = {name};
        const auto config = dnsmasq_config("/run/st", s);
        EXPECT_FALSE(config.ok()) << name;
        EXPECT_EQ(config.error().message().rfind("dnsmasq: bridge name ", 0), 0u) << config.error().message();
        // The same name, as a port for the nftables writer, is refused with its own prefix.
        const auto rules = nft_ruleset("/run/st", {"eth0", name});
        EXPECT_FALSE(rules.ok()) << name;
        EXPECT_EQ(rules.error().message().rfind("nftables: port name ", 0), 0u) << rules.error().message();
    }
    // The state directory is written into dnsmasq's text too, as the log path, so a newline in it
    // is refused.
    const auto bad_dir = dnsmasq_config("/run/st\nserver=198.18.66.6", good);
    EXPECT_FALSE(bad_dir.ok());
    EXPECT_NE(bad_dir.error().message().find("value holds a control character"), std::string::npos)
        << bad_dir.error().message();
    DnsmasqSettings host = good;
    // A comma in a host name would add a field to that host's line.
    host.hosts = {{"a.lan,198.18.66.6", "198.18.1.20"}};
    EXPECT_FALSE(dnsmasq_config("/run/st", host).ok());
    const auto rules = nft_ruleset("/run/st", {"eth0"});
    EXPECT_TRUE(rules.ok()) << rules.error().message();
}

TEST(LinuxStateDir, GroupOrWorldWritableOrForeignDirectoryIsRefusedAndLeftAsItIs)
{
    TempDir root;
    const std::string dir = root.path() + "/state";
    std::string err;
    // Creates the directory as 0700 and returns 0, or nonzero with the reason in err.
    ASSERT_EQ(make_private_dir(dir, &err), 0) << err;
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Readable by others only: narrowed.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // 0755 lets others read but not write, so it is narrowed back to 0700 rather than refused.
    ASSERT_EQ(make_private_dir(dir, &err), 0) << err;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Any write bit for group or others is refused by both make_private_dir and check_private_dir,
    // even with the sticky bit (01777), and the mode is left as found.
    for (const mode_t mode : {0777u, 0770u, 0702u, 01777u}) {
        ASSERT_EQ(chmod(dir.c_str(), mode), 0);
        err.clear();
        EXPECT_NE(make_private_dir(dir, &err), 0) << std::oct << mode;
        EXPECT_EQ(err.rfind(dir + ": writable by group or others (mode ", 0), 0u) << err;
        err.clear();
        EXPECT_NE(check_private_dir(dir, &err), 0);
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << "a refused directory is not changed";
    }
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    // Only root can give the directory to another user, so the ownership check runs only then.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        err.clear();
        EXPECT_NE(make_private_dir(dir, &err), 0);
        EXPECT_EQ(err, dir + ": owned by user 65534, not by this process's user 0; refused");
    }
    // A symlink to a private directory is no state directory.
    const std::string link = root.path() + "/link";
    // Ownership is restored first, so the only fault left is that the path is a symlink.
    ASSERT_EQ(chown(dir.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    // The link points to a valid 0700 directory yet is refused, so the path itself must not be a
    // symlink.
    EXPECT_NE(make_private_dir(link, &err), 0);
}

TEST(LinuxHostFile, CaCertIsAPathTakenFromTheHostFilesFolderOrRefused)
{
    struct Case {
        std::string value; // JSON
        // Absolute paths are kept as written. Relative ones are resolved against the host file's
        // folder, /srv/ap, with "./" and doubled slashes removed.
        std::string want;  // the path kept; empty: refused
    } cases[] = {
        {R"("/etc/ethcfg/ca.pem")", "/etc/ethcfg/ca.pem"},
        {R"("certs/ca.pem")", "/srv/ap/certs/ca.pem"},
        {R"("./certs//ca.pem")", "/srv/ap/certs/ca.pem"},
        {R"("/etc/ca\".pem")", ""},
        {R"("/etc/ca.pem\n}\nnetwork={")", ""},
        {R"("/etc/ca#.pem")", ""},
        {R"("/etc/ca\\.pem")", ""},
        {R"("")", ""},
        {"1", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const std::string text = R"({"state_dir": "state", "ports": ["eth0"], "ca_cert": )" + c.value + "}";
        const auto cfg = parse_host_config("/srv/ap/host.json", text);
        const std::string &err = cfg.error().message();
        if (c.want.empty()) {
            EXPECT_FALSE(cfg.ok());
            EXPECT_NE(err.find("/srv/ap/host.json: \"ca_cert\""), std::string::npos) << err;
            continue;
        }
        ASSERT_TRUE(cfg.ok()) << err;
        EXPECT_EQ(cfg->ca_cert, c.want);
        // The relative state_dir "state" is resolved against the same folder as ca_cert.
        EXPECT_EQ(cfg->state_dir, "/srv/ap/state");
    }
    const auto none = parse_host_config("/srv/ap/host.json", R"({"state_dir": "s", "ports": ["eth0"]})");
    ASSERT_TRUE(none.ok()) << none.error().message();
    // ca_cert is optional: when the key is absent it stays empty.
    EXPECT_FALSE(none->ca_cert);
}

} // namespace
