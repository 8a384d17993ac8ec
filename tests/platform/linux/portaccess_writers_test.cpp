// The daemon writers under hostile values: every value either arrives in
// the daemon's configuration exactly as given, in that daemon's own
// encoding, or the writer refuses it and writes nothing.
#include "hostapd_conf.h"
#include "mab_conf.h"
#include "nas_id_text.h"
#include "private_file.h"
#include "value_check.h"
#include "wpa_supplicant_conf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using kvdlinux::Result;
using kvdlinux::portaccess::HostContext;
using kvdlinux::portaccess::PortSettings;

// One test value and the label that names it in failure traces.
struct Hostile {
    const char *name;
    std::string value;
};

// The values the plug-in may hand over, each one an attempt to break out
// of the value it is meant to be.
std::vector<Hostile> hostile_values()
{
    // Each value targets one piece of syntax: line ends to start a new directive, a quote or brace
    // to close a block, '#' for comments, '=' for key splitting, 255 bytes against length limits,
    // multi-byte UTF-8, and tab and DEL as control bytes.
    return {
        {"newline_directive", "lab\nauth_server_addr=198.18.66.6"},
        {"carriage_return", "lab\rauth_server_addr=198.18.66.6"},
        {"quote", "lab\"}\nnetwork={"},
        {"backslash", "lab\\n\\"},
        {"brace", "lab}"},
        {"hash", "#lab # comment"},
        {"equals", "key=value=more"},
        {"long_255", std::string(255, 'x')},
        {"utf8", "T\xc3\xbcr-\xe2\x82\xac-\xf0\x9f\x94\x91"},
        {"tab", "a\tb"},
        {"del", std::string("a\x7f", 2)},
    };
}

// Only bytes below 0x20 and 0x7f count, so tab does and UTF-8 bytes of 0x80 and above do not.
bool has_control(const std::string &s)
{
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// hostapd's reading of its file: lines, '#' only at the start, the key up
// to the first '='.
std::multimap<std::string, std::string> parse_hostapd(const std::string &text)
{
    std::multimap<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A '#' after the start is part of the value: "nas_identifier=#lab # comment" keeps "#lab
        // # comment".
        if (line.empty() || line[0] == '#')
            continue;
        // Splitting at the first '=' keeps later ones in the value:
        // "nas_identifier=key=value=more" gives the value "key=value=more".
        const auto eq = line.find('=');
        EXPECT_NE(eq, std::string::npos) << line;
        // A multimap keeps every repeat of a key in insertion order, which the server-order checks
        // rely on.
        out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

std::string only(const std::multimap<std::string, std::string> &m, const std::string &key)
{
    // The key must appear exactly once; a missing key also reads as an empty value.
    EXPECT_EQ(m.count(key), 1u) << key;
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// What a writer wrote; a refusal fails the test and reads as nothing.
std::string written(const Result<std::string> &r)
{
    if (!r.ok()) {
        ADD_FAILURE() << "refused: " << r.error().message();
        return {};
    }
    return *r;
}

// Turns each pair of hex digits into one byte: "7077" gives "pw"; a trailing odd digit is ignored.
std::string hex_decode(const std::string &hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

HostContext host()
{
    // One host for all writer tests: a state directory, a NAS address, a base MAC, no CA and no
    // upstreams.
    return HostContext{"/run/ethcfg-test", "198.18.1.1", "02:00:00:00:00:01", "", 3600, {}};
}

PortSettings authenticator()
{
    // Two auth servers, the second with port 0, and one accounting server; auth[2] is left empty.
    PortSettings p;
    p.ifname = "eth1";
    p.role = kvdlinux::portaccess::kRolePerClient;
    p.nas_id = "ap-lab";
    p.auth[0] = {"198.18.2.10", 1812, "s1"};
    p.auth[1] = {"198.18.2.11", 0, "s2"};
    p.acct[0] = {"198.18.2.10", 1813, "s3"};
    return p;
}

TEST(HostapdConfig, HoldsTheServersInOrderWithDefaultsAndTheHostAddress)
{
    auto r = kvdlinux::portaccess::hostapd_config(authenticator(), host());
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto m = parse_hostapd(*r);
    EXPECT_EQ(only(m, "interface"), "eth1");
    EXPECT_EQ(only(m, "driver"), "wired");
    EXPECT_EQ(only(m, "ieee8021x"), "1");
    EXPECT_EQ(only(m, "ctrl_interface"), "/run/ethcfg-test/hostapd-eth1.ctrl");
    EXPECT_EQ(only(m, "nas_identifier"), "ap-lab");
    EXPECT_EQ(only(m, "own_ip_addr"), "198.18.1.1");
    EXPECT_EQ(only(m, "radius_client_addr"), "198.18.1.1");
    std::vector<std::string> addrs, ports, secrets;
    for (auto [it, end] = m.equal_range("auth_server_addr"); it != end; ++it)
        addrs.push_back(it->second);
    for (auto [it, end] = m.equal_range("auth_server_port"); it != end; ++it)
        ports.push_back(it->second);
    for (auto [it, end] = m.equal_range("auth_server_shared_secret"); it != end; ++it)
        secrets.push_back(it->second);
    EXPECT_EQ(addrs, (std::vector<std::string>{"198.18.2.10", "198.18.2.11"}));
    // A port of 0 is written as 1812.
    EXPECT_EQ(ports, (std::vector<std::string>{"1812", "1812"}));
    EXPECT_EQ(secrets, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(only(m, "acct_server_addr"), "198.18.2.10");
    EXPECT_EQ(only(m, "acct_server_port"), "1813");
    EXPECT_EQ(only(m, "acct_server_shared_secret"), "s3");
    // hostapd keeps a multi-line order: each server's port and secret
    // follow its address.
    EXPECT_LT(r->find("auth_server_addr=198.18.2.10"), r->find("auth_server_shared_secret=s1"));
    EXPECT_LT(r->find("auth_server_shared_secret=s1"), r->find("auth_server_addr=198.18.2.11"));
}

TEST(HostapdConfig, AnyRoleButAnAuthenticatorIsRefused)
{
    // Every role listed here gets the same status and message, in range or not.
    for (int role : {-1, 0, 1, 4, 5}) {
        PortSettings p = authenticator();
        p.role = role;
        auto r = kvdlinux::portaccess::hostapd_config(p, host());
        ASSERT_FALSE(r.ok()) << role;
        EXPECT_EQ(r.error().status(), kvdlinux::kBadRole);
        EXPECT_EQ(r.error().message(), "802.1X role: 802.1X role must be 0 to 4");
    }
}

// Where a hostile value can go in hostapd's file, and what it becomes.
struct HostapdField {
    const char *name;
    // Captureless lambdas convert to this function pointer, so each field entry carries its own
    // setter.
    void (*set)(PortSettings &, const std::string &);
    const char *key;         // the key that must then hold exactly the value
    std::size_t max_len;     // longer values are refused
    bool refuses_everything; // addresses: only an IP address passes
    const char *setting;     // what a refusal names
};

TEST(HostapdConfig, HostileValuesArriveExactlyOrAreRefused)
{
    // Limits: 253 bytes for the NAS-ID, 128 for secrets; address fields take no test value at all.
    const std::vector<HostapdField> fields = {
        {"nas_id", [](PortSettings &p, const std::string &v) { p.nas_id = v; }, "nas_identifier", 253, false,
         "NAS-ID"},
        {"auth_secret", [](PortSettings &p, const std::string &v) { p.auth[0].secret = v; },
         "auth_server_shared_secret", 128, false, "auth server 1 secret"},
        {"acct_secret", [](PortSettings &p, const std::string &v) { p.acct[0].secret = v; },
         "acct_server_shared_secret", 128, false, "acct server 1 secret"},
        {"auth_addr", [](PortSettings &p, const std::string &v) { p.auth[1].addr = v; }, "auth_server_addr",
         0, true, "auth server 2 address"},
        {"acct_addr", [](PortSettings &p, const std::string &v) { p.acct[0].addr = v; }, "acct_server_addr",
         0, true, "acct server 1 address"},
    };
    // The keys and key counts of an unaltered config, the baseline each accepted value is compared
    // against.
    const auto clean = parse_hostapd(written(kvdlinux::portaccess::hostapd_config(authenticator(), host())));
    for (const auto &f : fields) {
        for (const auto &h : hostile_values()) {
            SCOPED_TRACE(std::string(f.name) + " / " + h.name);
            PortSettings p = authenticator();
            f.set(p, h.value);
            auto r = kvdlinux::portaccess::hostapd_config(p, host());
            // For example long_255 exceeds both 253 and 128 and is refused everywhere, while
            // "hash" is short, has no control byte and must arrive verbatim in a secret.
            const bool must_refuse =
                f.refuses_everything || has_control(h.value) || h.value.size() > f.max_len;
            if (must_refuse) {
                ASSERT_FALSE(r.ok());
                // Only control-byte refusals have their message checked; a length refusal need
                // only fail.
                if (has_control(h.value)) {
                    EXPECT_EQ(r.error().status(), kvdlinux::kControlCharacter);
                    EXPECT_EQ(r.error().message(),
                              std::string(f.setting) + ": value holds a control character");
                }
                continue;
            }
            ASSERT_TRUE(r.ok()) << r.error().message();
            auto m = parse_hostapd(*r);
            // Same keys, same number of each: nothing was added.
            ASSERT_EQ(m.size(), clean.size());
            for (const auto &[k, v] : clean)
                EXPECT_EQ(m.count(k), clean.count(k)) << k;
            bool found = false;
            // The key can occur more than once, as auth_server_shared_secret does, so any
            // occurrence holding the whole value passes.
            for (auto [it, end] = m.equal_range(f.key); it != end; ++it)
                found = found || it->second == h.value;
            EXPECT_TRUE(found) << "the value did not arrive whole";
        }
    }
}

TEST(HostapdConfig, ValidAddressesOfBothFamiliesPassAndPortsAreBounded)
{
    PortSettings p = authenticator();
    // A third server on IPv6 with its own port; the check below needs its port line right after
    // its address line.
    p.auth[2] = {"2001:db8::1", 1645, "x"};
    auto r = kvdlinux::portaccess::hostapd_config(p, host());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_NE(r->find("auth_server_addr=2001:db8::1\nauth_server_port=1645\n"), std::string::npos);
    // One below and one above the port range; the message numbers the server from 1.
    for (int port : {-1, 65536}) {
        p.auth[2].port = port;
        auto bad = kvdlinux::portaccess::hostapd_config(p, host());
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().status(), kvdlinux::kBadServerPort);
        EXPECT_EQ(bad.error().message(), "auth server 3 port: RADIUS server port must be 0 to 65535");
    }
    HostContext h = host();
    // The host's NAS address is checked for control bytes like the port settings.
    h.nas_ip = "198.18.1.1\nauth_server_addr=198.18.66.6";
    const auto bad_nas_ip = kvdlinux::portaccess::hostapd_config(authenticator(), h);
    ASSERT_FALSE(bad_nas_ip.ok());
    EXPECT_EQ(bad_nas_ip.error().message(), "nas_ip: value holds a control character");
}

TEST(HostapdConfig, PerClientPortsAddressEachSupplicantMultiHostPortsTheGroup)
{
    // Per-client ports send to each supplicant's own address (use_pae_group_addr 0), multi-host
    // ports use the group address (1).
    for (const auto &[role, group] : {std::pair{kvdlinux::portaccess::kRolePerClient, "0"},
                                      {kvdlinux::portaccess::kRoleMultiHost, "1"}}) {
        PortSettings p = authenticator();
        p.role = role;
        EXPECT_EQ(only(parse_hostapd(written(kvdlinux::portaccess::hostapd_config(p, host()))),
                       "use_pae_group_addr"),
                  group)
            << role;
    }
}

TEST(HostapdConfig, ReauthenticationPeriodIsWrittenWithinItsRange)
{
    struct Case {
        int period;
        const char *written; // nullptr: refused
    };
    // Zero is accepted, as are 60 to 86400; 1 to 59 and anything outside fail.
    for (const Case c : {Case{3600, "3600"},
                         {0, "0"},
                         {60, "60"},
                         {86400, "86400"},
                         {59, nullptr},
                         {1, nullptr},
                         {-1, nullptr},
                         {86401, nullptr}}) {
        HostContext h = host();
        h.eap_reauth_period = c.period;
        auto r = kvdlinux::portaccess::hostapd_config(authenticator(), h);
        if (c.written == nullptr) {
            ASSERT_FALSE(r.ok()) << c.period;
            // kInternal rather than a setting error, since the host file's value should already
            // have been checked when it was read.
            EXPECT_EQ(r.error().status(), kvdlinux::kInternal)
                << "HOST.json's value, checked when it is read";
            EXPECT_EQ(r.error().message(),
                      "eap_reauth_period: reauthentication period must be 0 or 60 to 86400 seconds");
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.period << ": " << r.error().message();
        EXPECT_EQ(only(parse_hostapd(*r), "eap_reauth_period"), c.written);
    }
}

TEST(NasId, TypeAndDelimiterGiveTheTextOrTheMacForm)
{
    // A refusal has the status the platform call gives the same value.
    struct Case {
        int type, delimiter;
        std::string stored, want;
        int status; // kOk: written
    } cases[] = {
        {0, 0, "ap-lab", "ap-lab", kvdlinux::kOk},
        {0, 1, "ap-lab", "ap-lab", kvdlinux::kOk},
        {0, 0, "", "", kvdlinux::kOk},
        {2, 0, "02:00:00:00:00:01", "02:00:00:00:00:01", kvdlinux::kOk},
        {2, 1, "02:00:00:00:00:01", "02-00-00-00-00-01", kvdlinux::kOk},
        {2, 1, "0a:1b:2c:3d:4e:5f", "0A-1B-2C-3D-4E-5F", kvdlinux::kOk},
        {2, 0, "0a1b2c3d4e5f", "0A:1B:2C:3D:4E:5F", kvdlinux::kOk},
        // Not a MAC: the base MAC stands in.
        {2, 1, "ap-lab", "02-00-00-00-00-01", kvdlinux::kOk},
        {2, 0, "", "02:00:00:00:00:01", kvdlinux::kOk},
        {2, 0, "0a:1b-2c:3d:4e:5f", "02:00:00:00:00:01", kvdlinux::kOk},
        {1, 0, "ap-lab", "NAS-ID type: NAS-ID type must be 0 (text) or 2 (MAC form)",
         kvdlinux::kBadNasIdType},
        {2, 2, "02:00:00:00:00:01", "NAS-ID delimiter: NAS-ID delimiter must be 0 (colon) or 1 (hyphen)",
         kvdlinux::kBadNasIdDelimiter},
        {0, 0, std::string(254, 'n'), "NAS-ID: value is too long", kvdlinux::kTextTooLong},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.delimiter) + "/" + c.stored);
        PortSettings p;
        p.nas_id_type = c.type;
        p.nas_id_delimiter = c.delimiter;
        p.nas_id = c.stored;
        auto r = kvdlinux::portaccess::render_nas_id(p, "02:00:00:00:00:01");
        // Status and text are compared together: the written value on success, the error message
        // on refusal.
        EXPECT_EQ(r.ok() ? kvdlinux::kOk : r.error().status(), c.status);
        EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
    }
}

PortSettings supplicant(const std::string &identity, const std::string &password)
{
    PortSettings p;
    p.ifname = "eth0";
    p.role = kvdlinux::portaccess::kRoleSupplicant;
    p.eap_identity = identity;
    p.eap_password = password;
    return p;
}

// wpa_supplicant's reading: the network block's lines, key=value, trimmed.
std::map<std::string, std::string> network_block(const std::string &text, int &blocks)
{
    // Counts network={ blocks and collects key=value lines inside them after trimming leading
    // blanks; a repeated key keeps its last value.
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    blocks = 0;
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        line = start == std::string::npos ? "" : line.substr(start);
        if (line == "network={") {
            inside = true;
            ++blocks;
        } else if (line == "}") {
            inside = false;
        } else if (inside) {
            const auto eq = line.find('=');
            out[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return out;
}

TEST(WpaSupplicantConfig, PeapWithMschapv2OnTheWiredPort)
{
    auto r = kvdlinux::portaccess::wpa_supplicant_config(supplicant("ap-uplink", "pw"), host());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_NE(r->find("\nctrl_interface=/run/ethcfg-test/wpa_supplicant-eth0.ctrl\n"), std::string::npos);
    // Each line is matched with its surrounding newlines, so only a whole line passes.
    EXPECT_NE(r->find("\nap_scan=0\n"), std::string::npos);
    EXPECT_NE(r->find("\neapol_version=2\n"), std::string::npos);
    int blocks = 0;
    auto net = network_block(*r, blocks);
    EXPECT_EQ(blocks, 1);
    EXPECT_EQ(net["key_mgmt"], "IEEE8021X");
    EXPECT_EQ(net["eap"], "PEAP");
    // phase2 is written quoted, while identity and password are written as bare hex.
    EXPECT_EQ(net["phase2"], "\"auth=MSCHAPV2\"");
    EXPECT_EQ(hex_decode(net["identity"]), "ap-uplink");
    EXPECT_EQ(hex_decode(net["password"]), "pw");
}

TEST(WpaSupplicantConfig, HostileCredentialsTravelInHexAndCannotEndTheBlock)
{
    int clean_blocks = 0;
    const auto clean = network_block(
        written(kvdlinux::portaccess::wpa_supplicant_config(supplicant("u", "p"), host())), clean_blocks);
    for (const auto &h : hostile_values()) {
        for (int which = 0; which < 2; ++which) {
            SCOPED_TRACE(std::string(which == 0 ? "identity / " : "password / ") + h.name);
            auto p = which == 0 ? supplicant(h.value, "p") : supplicant("u", h.value);
            auto r = kvdlinux::portaccess::wpa_supplicant_config(p, host());
            // No value is refused here: hex encoding carries control bytes as well as quotes and
            // braces.
            ASSERT_TRUE(r.ok()) << r.error().message();
            // Only hex digits follow the two keys: no quote, brace or line end.
            int blocks = 0;
            auto net = network_block(*r, blocks);
            EXPECT_EQ(blocks, 1);
            // Same number of keys as the plain config, so nothing was injected into the block.
            EXPECT_EQ(net.size(), clean.size());
            const std::string &hex = net[which == 0 ? "identity" : "password"];
            // Lowercase hex digits only, and decoding them must give back the exact value.
            EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_EQ(hex_decode(hex), h.value);
        }
    }
    // 256 bytes is over the identity limit, while the 255-byte value in the loop was accepted.
    auto too_long =
        kvdlinux::portaccess::wpa_supplicant_config(supplicant(std::string(256, 'u'), "p"), host());
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().status(), kvdlinux::kTextTooLong);
    EXPECT_EQ(too_long.error().message(), "EAP identity: value is too long");
}

TEST(WpaSupplicantConfig, EmptyCredentialsLeaveTheirLinesOut)
{
    // Empty credentials drop their lines rather than writing empty values.
    int blocks = 0;
    auto net = network_block(written(kvdlinux::portaccess::wpa_supplicant_config(supplicant("", ""), host())),
                             blocks);
    EXPECT_EQ(net.count("identity"), 0u);
    EXPECT_EQ(net.count("password"), 0u);
}

TEST(WpaSupplicantConfig, TheServerIsCheckedAgainstTheHostsCaOrTheCaIsRefused)
{
    // Paths must be absolute and free of a quote, backslash or '#'; a control byte has its own
    // message.
    const std::string unsafe =
        "CA certificate: CA certificate path is not absolute or holds a quote, '\\' or '#'";
    struct Case {
        std::string ca;
        std::string line;    // the network block's ca_cert value; empty: no such line
        std::string refusal; // empty: written
    } cases[] = {
        {"", "", ""},
        {"/etc/ethcfg/radius-ca.pem", "\"/etc/ethcfg/radius-ca.pem\"", ""},
        {"/etc/ethcfg/ca with space.pem", "\"/etc/ethcfg/ca with space.pem\"", ""},
        {"/etc/ca\".pem", "", unsafe},
        {"/etc/ca\\x.pem", "", unsafe},
        {"/etc/ca#.pem", "", unsafe},
        {"/etc/ca.pem\n}\nnetwork={", "", "CA certificate: value holds a control character"},
        {"relative/ca.pem", "", unsafe},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ca);
        HostContext h = host();
        h.ca_cert = c.ca;
        auto r = kvdlinux::portaccess::wpa_supplicant_config(supplicant("u", "p"), h);
        ASSERT_EQ(r.ok(), c.refusal.empty());
        if (!c.refusal.empty()) {
            EXPECT_EQ(r.error().message(), c.refusal);
            continue;
        }
        int blocks = 0;
        auto net = network_block(*r, blocks);
        EXPECT_EQ(blocks, 1);
        EXPECT_EQ(net.count("ca_cert"), c.line.empty() ? 0u : 1u);
        if (!c.line.empty()) {
            EXPECT_EQ(net["ca_cert"], c.line);
        }
    }
}

// Each test gets a fresh directory from mkdtemp; TearDown unlinks the three names the tests may
// create and then removes the directory, which fails if anything else is left.
class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/portaccess-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        for (const char *n : {"/f.conf", "/f.conf.tmp", "/victim"})
            unlink((dir_ + n).c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(PrivateFiles, WrittenWholeWithModeOwnerOnly)
{
    // An empty string from the writer means success.
    ASSERT_EQ(kvdlinux::write_private_file(dir_ + "/f.conf", "secret=1\n"), "");
    struct stat st {};
    ASSERT_EQ(lstat((dir_ + "/f.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string back;
    ASSERT_TRUE(kvdlinux::read_small_file(dir_ + "/f.conf", back));
    EXPECT_EQ(back, "secret=1\n");
    // The temporary name must be gone once the final file is in place.
    EXPECT_NE(access((dir_ + "/f.conf.tmp").c_str(), F_OK), 0);
}

TEST_F(PrivateFiles, PlantedLinksAreNotFollowed)
{
    const std::string victim = dir_ + "/victim";
    // The victim is written first so any write through a link would show as changed contents.
    ASSERT_EQ(kvdlinux::write_private_file(victim, "untouched"), "");
    // A link at the temporary name and one at the final name.
    ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/f.conf.tmp").c_str()), 0);
    ASSERT_EQ(kvdlinux::write_private_file(dir_ + "/f.conf", "new"), "");
    // Replacing the regular file with a link tests the final name next.
    unlink((dir_ + "/f.conf").c_str());
    ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/f.conf").c_str()), 0);
    ASSERT_EQ(kvdlinux::write_private_file(dir_ + "/f.conf", "new"), "");
    std::string back;
    ASSERT_TRUE(kvdlinux::read_small_file(victim, back));
    EXPECT_EQ(back, "untouched");
    struct stat st {};
    ASSERT_EQ(lstat((dir_ + "/f.conf").c_str(), &st), 0);
    // The link at the final name is replaced by a regular file instead of written through.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Reading through a link is refused too.
    unlink((dir_ + "/f.conf").c_str());
    ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/f.conf").c_str()), 0);
    EXPECT_FALSE(kvdlinux::read_small_file(dir_ + "/f.conf", back));
}

TEST_F(PrivateFiles, AStateDirectoryOpenToOthersIsRefused)
{
    // A directory fresh from mkdtemp is mode 0700 and passes.
    EXPECT_EQ(kvdlinux::check_state_dir(dir_), "");
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    // The refusal starts with the directory path and the reason.
    EXPECT_EQ(kvdlinux::check_state_dir(dir_).rfind(dir_ + ": writable by group or others", 0), 0u);
    // Mode goes back to 0700 before the missing-directory check so only the missing path can cause
    // its error.
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    EXPECT_NE(kvdlinux::check_state_dir(dir_ + "/missing"), "");
}

// Dynamic VLAN reaches hostapd only where the kernel can enforce it; its
// VLAN file names the port in its own bridge, which exist, for each VLAN
// the bridge carries; the authorizer's policy says the rest.
TEST(HostapdDynamicVlan, OnlyWhereEnforcedAndOnlyTheBridgesVlans)
{
    PortSettings p = authenticator();
    p.vlan_aware = true;
    p.guest_vid = 30;
    p.bridge = "br-lan";
    p.untag_id = 10;
    p.dynamic_vlans = {{1, 1}, {20, 22}};
    // Without vlans_enforced, dynamic VLAN is left out of hostapd and the policy is empty.
    const auto stored_only = parse_hostapd(written(kvdlinux::portaccess::hostapd_config(p, host())));
    EXPECT_EQ(stored_only.count("dynamic_vlan"), 0u);
    EXPECT_EQ(stored_only.count("vlan_file"), 0u);
    EXPECT_EQ(kvdlinux::portaccess::portauth_vlan_policy(p), "");

    p.vlans_enforced = true;
    const auto conf = parse_hostapd(written(kvdlinux::portaccess::hostapd_config(p, host())));
    EXPECT_EQ(only(conf, "dynamic_vlan"), "1");
    EXPECT_EQ(only(conf, "vlan_file"), "/run/ethcfg-test/hostapd-eth1.vlan");
    // Each id of each range gets its own line, so {1,1} and {20,22} give 1, 20, 21 and 22.
    EXPECT_EQ(written(kvdlinux::portaccess::hostapd_vlan_file(p)),
              "1 eth1 br-lan\n20 eth1 br-lan\n21 eth1 br-lan\n22 eth1 br-lan\n");
    // tagged=- stands for no tagged VLANs; dynamic=1 follows vlan_aware.
    EXPECT_EQ(kvdlinux::portaccess::portauth_vlan_policy(p), "untagged=10 tagged=- dynamic=1 guest=30\n");

    // A guest VLAN alone: no VLAN from the server.
    p.vlan_aware = false;
    EXPECT_EQ(parse_hostapd(written(kvdlinux::portaccess::hostapd_config(p, host()))).count("dynamic_vlan"),
              0u);
    EXPECT_EQ(kvdlinux::portaccess::portauth_vlan_policy(p), "untagged=10 tagged=- dynamic=0 guest=30\n");
    // 0 and 4095 lie outside 1 to 4094, so the file is refused.
    p.dynamic_vlans = {{0, 4095}};
    const auto bad = kvdlinux::portaccess::hostapd_vlan_file(p);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "dynamic VLANs: VLAN ids must be 1..4094");
}

} // namespace

// The MAC-bypass file is read back by the authorizer: what the writer
// takes comes back exactly; what radcli's server list cannot carry is
// refused rather than cut.
TEST(MabConfig, ServersNasIdAndSessionComeBackAsWritten)
{
    PortSettings p = authenticator();
    p.mac_bypass = true;
    // '=' and '#' in the NAS-ID must come back unchanged.
    p.nas_id = "office=2f#ap";
    // Port 0 comes back as 1812; the secret's colon, quote and braces are kept as written.
    p.auth[0] = {"198.18.1.2", 0, "s3cr:et\"}{"};
    // An empty server slot is skipped, so two servers come back from three slots.
    p.auth[1] = {};
    p.auth[2] = {"2001:db8::2", 1645, "v6-secret"};
    HostContext h = host();
    h.eap_reauth_period = 0;
    const auto back = kvdlinux::portaccess::parse_mab_config(written(kvdlinux::portaccess::mab_config(p, h)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->nas_identifier, "office=2f#ap");
    EXPECT_EQ(back->nas_ip, "198.18.1.1");
    EXPECT_EQ(back->session_seconds, 3600); // no reauthentication: still once an hour
    ASSERT_EQ(back->servers.size(), 2U);
    EXPECT_EQ(back->servers[0].addr, "198.18.1.2");
    EXPECT_EQ(back->servers[0].port, 1812);
    EXPECT_EQ(back->servers[0].secret, "s3cr:et\"}{");
    EXPECT_EQ(back->servers[1].addr, "2001:db8::2");
    EXPECT_EQ(back->servers[1].port, 1645);
}

TEST(MabConfig, SecretsRadcliWouldSplitAndControlCharactersAreRefused)
{
    const std::string split = "MAC bypass needs a RADIUS secret without spaces or commas";
    const std::string control = "value holds a control character";
    // Spaces, commas and an empty secret get the split message; tab and newline get the control
    // message, though tab is also a blank.
    for (const auto &[secret, why] : {std::pair{"two words", split},
                                      {"a,b", split},
                                      {"tab\there", control},
                                      {"", split},
                                      {"line\nbreak", control}}) {
        PortSettings p = authenticator();
        p.mac_bypass = true;
        p.auth[0].secret = secret;
        const auto refused = kvdlinux::portaccess::mab_config(p, host());
        ASSERT_FALSE(refused.ok()) << secret;
        EXPECT_EQ(refused.error().message(), "auth server 1 secret: " + why);
    }
    // A file with no server line parses as nothing.
    EXPECT_FALSE(kvdlinux::portaccess::parse_mab_config("session 10\n")) << "no server: no MAC bypass";
    // A port above 65535 makes the server line unreadable.
    EXPECT_FALSE(kvdlinux::portaccess::parse_mab_config("server 198.18.1.2 99999 x\n"));
}
