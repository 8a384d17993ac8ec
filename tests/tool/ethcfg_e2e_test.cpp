// The built ethcfg end to end: example files in, exit status, stdout,
// stderr and written files out.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "config_schema.pb.h"
#include "platform_schema.pb.h"
#include "run_to_files.h"

namespace {

namespace fs = std::filesystem;
namespace pb = google::protobuf;

using Result = ethtest::RunResult;

using ethtest::slurp;

// Writes the text byte for byte and replaces any existing file.
void spit(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Runs of spaces as one, so checks do not depend on column widths.
std::string squeeze(const std::string &text)
{
    // Keeps a space only when the last character kept is not a space, so "a   b" becomes "a b".
    // Newlines are kept, so an indented row "\n  eth3" becomes "\n eth3", which is why the checks
    // below use one space.
    std::string out;
    for (const char c : text)
        if (c != ' ' || out.empty() || out.back() != ' ')
            out += c;
    return out;
}

std::string example(const std::string &name) { return std::string(ETHCFG_EXAMPLES) + "/" + name; }

// Any JSON object fits a protobuf Struct, and its numbers come back as doubles. On a parse error,
// the failure is recorded with the first 400 characters, and whatever was parsed is returned so
// that the test can go on.
pb::Struct parse_object(const std::string &json)
{
    pb::Struct obj;
    const auto st = pb::util::JsonStringToMessage(json, &obj);
    EXPECT_TRUE(st.ok()) << st.ToString() << "\n" << json.substr(0, 400);
    return obj;
}

const pb::Value &key(const pb::Struct &obj, const std::string &name)
{
    // Returned for a missing key: a Value with no kind, whose string_value is "" and number_value
    // is 0. A chain like key(key(doc, "platform").struct_value(), "ports") then fails by EXPECT
    // instead of crashing.
    static const pb::Value missing;
    const auto it = obj.fields().find(name);
    EXPECT_NE(it, obj.fields().end()) << "no key " << name;
    return it == obj.fields().end() ? missing : it->second;
}

// Every field of the schema is a key of obj, down to every list entry.
void expect_every_key(const pb::Struct &obj, const pb::Descriptor &type, const std::string &path)
{
    // Walks the descriptor with proto field names, not JSON names, as keys. Scalars only need to
    // be present. Message fields are descended into, and path grows as "platform.ports[0].dot1x."
    // for messages.
    for (int i = 0; i < type.field_count(); ++i) {
        const pb::FieldDescriptor &f = *type.field(i);
        const auto it = obj.fields().find(f.name());
        // ASSERT returns from this call only, so one missing key stops the check at this level,
        // while its caller's loop goes on.
        ASSERT_NE(it, obj.fields().end()) << path << f.name();
        const pb::Descriptor *sub = f.message_type();
        // A field of type google.protobuf.Value holds free-form JSON, so it has no fixed keys to
        // check.
        if (!sub || sub->full_name() == "google.protobuf.Value")
            continue;
        if (f.is_repeated()) {
            // A repeated message field is a JSON list, and each entry is checked as an object of
            // the field's type.
            const auto &items = it->second.list_value().values();
            for (int k = 0; k < items.size(); ++k)
                expect_every_key(items[k].struct_value(), *sub,
                                 path + f.name() + "[" + std::to_string(k) + "].");
        } else {
            expect_every_key(it->second.struct_value(), *sub, path + f.name() + ".");
        }
    }
}

// Gives each test a fresh temporary directory, as the CLI tests do. file() returns an fs::path
// here, and apply_json adds the apply subcommand, the --json option and the status checks.
class EthcfgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX in place and creates the directory, so tmpl ends up as its
        // path.
        std::string tmpl = (fs::temp_directory_path() / "ethcfg-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path file(const std::string &name, const std::string &text) const
    {
        spit(dir / name, text);
        return dir / name;
    }

    Result run(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{ETHCFG_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = ethtest::run_captured(argv, dir);
        EXPECT_NE(r.code, -1) << "cannot start " << ETHCFG_PATH;
        return r;
    }

    // apply --json, parsed; the exit status is checked against the status.
    pb::Struct apply_json(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "apply");
        args.push_back("--json");
        const Result r = run(args);
        // An apply that produces a document exits only 0 or 1; 2 would mean unusable input and no
        // document.
        EXPECT_TRUE(r.code == 0 || r.code == 1) << r.err;
        const pb::Struct doc = parse_object(r.out);
        // The exit status must be 0 exactly when the document's status is 0, and 1 for any other
        // status.
        EXPECT_EQ(r.code, key(doc, "status").number_value() == 0 ? 0 : 1);
        return doc;
    }

    fs::path dir;
};

// ---- unusable input ---------------------------------------------------------

std::string many(const std::string &item, int n)
{
    // Joins n copies with commas and adds no brackets: many("{\"x\": 1}", 2) is {"x": 1},{"x": 1},
    // and n = 0 gives "".
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i ? "," : "") + item;
    return out;
}

// One row of the table of inputs that must be refused with exit 2 before anything runs.
struct BadInput {
    const char *name;
    const char *config;   // text of the configuration file, or null: no such file
    const char *platform; // text of a platform file, or null: none
    std::vector<std::string> extra;
    std::string expected; // in the message
    // When set, the "ethcfg: PATH: " prefix of the message must name the platform file instead of
    // the configuration.
    bool names_platform = false;
};

// The plug-in passes over entries beyond the access point's ports; plan and
// apply say so, and say nothing while every entry has a port.
TEST_F(EthcfgTest, PortEntriesBeyondThePortsAreANoticeOfPlanAndApply)
{
    // With no --platform, five entries meet 4 ports, so eth_ports[4] is the first entry left out.
    const std::string notice =
        "eth_ports: 5 entries for 4 ports: entries from eth_ports[4] on are not applied";
    for (const int entries : {5, 4}) {
        const fs::path config =
            file("config.json", "{\"eth_ports\": [" + many("{\"untag_id\": 1}", entries) + "]}");
        for (const char *sub : {"plan", "apply"}) {
            SCOPED_TRACE(std::string(sub) + " " + std::to_string(entries));
            const Result r = run({sub, config.string()});
            // The notice is not an error: both plan and apply still exit 0, whether it is printed
            // or not.
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out.find(notice) != std::string::npos, entries == 5) << r.out;
        }
    }
}

TEST_F(EthcfgTest, UnusableInputExitsTwoWithAMessageAndRunsNothing)
{
    // Each list is one entry past its limit: 33 against 32 and 257 against 256. The 60 unknown
    // keys exceed the 50 findings that are named.
    const std::string aaa33 = "{\"aaa_profiles\": [" + many("{\"profile_id\": \"p\"}", 33) + "]}";
    const std::string prof257 = "{\"eth_profiles\": [" + many("{\"id\": 1}", 257) + "]}";
    const std::string unknown60 = "{\"eth_ports\": [" + many("{\"x\": 1}", 60) + "]}";
    // Test cases as a table, one or two lines to a case; the formatter would put
    // each field on a line of its own.
    // clang-format off
    const std::vector<BadInput> cases = {
        {"malformed JSON", "{\"eth_ports\": [", nullptr, {}, "malformed JSON"},
        {"not an object", "[1, 2]", nullptr, {}, "expected a JSON object"},
        {"unknown key", "{\"eth_ports\": [{\"profile\": 1}]}", nullptr, {},
         "unknown key \"profile\" at eth_ports[0]"},
        {"alias of a key", "{\"ethPorts\": []}", nullptr, {}, "unknown key \"ethPorts\""},
        {"every finding, with the likely key",
         "{\"eth_ports\": [{\"profil_id\": 1, \"untag_id\": \"10\"}], \"lldp\": {\"intervall\": 30, \"zzz\": 1}}",
         nullptr, {},
         "4 problems:\n"
         "  unknown key \"profil_id\" at eth_ports[0]; did you mean \"profile_id\"?\n"
         "  wrong type at eth_ports[0].untag_id: expected an integer, got a string\n"
         "  unknown key \"intervall\" at lldp; did you mean \"interval\"?\n"
         "  unknown key \"zzz\" at lldp\n"},
        {"wrong type", "{\"eth_ports\": [{\"untag_id\": \"10\"}]}", nullptr, {},
         "wrong type at eth_ports[0].untag_id"},
        {"bool as number", "{\"lldp\": {\"enable\": 1}}", nullptr, {}, "wrong type at lldp.enable"},
        {"fraction", "{\"lldp\": {\"interval\": 2.5}}", nullptr, {}, "wrong value at lldp.interval"},
        {"many findings: the first 50 named", unknown60.c_str(), nullptr, {},
         "60 problems:\n  unknown key \"x\" at eth_ports[0]\n  unknown key \"x\" at eth_ports[1]\n"},
        {"many findings: the rest counted", unknown60.c_str(), nullptr, {},
         "  unknown key \"x\" at eth_ports[49]\n  ... and 10 more\n"},
        {"too many AAA profiles", aaa33.c_str(), nullptr, {},
         "too many entries in aaa_profiles: 33 (at most 32)"},
        {"too many profiles", prof257.c_str(), nullptr, {},
         "too many entries in eth_profiles: 257 (at most 256)"},
        {"too many tunnel slots", "{\"transaction\": {\"tunnel_ids\": [\"a\", \"b\", \"c\", \"d\"]}}",
         nullptr, {}, "too many entries in transaction.tunnel_ids: 4 (at most 3)"},
        {"missing file", nullptr, nullptr, {}, "cannot read the file"},
        {"platform: unset as text", "{}", "{\"wan_detect_mode\": \"unset\"}", {},
         "wrong type at wan_detect_mode: expected an integer or null", true},
        {"platform: too many servers", "{}",
         "{\"ports\": [{\"dot1x\": {\"acct_servers\": [{}, {}, {}, {}]}}]}", {},
         "too many entries in ports[0].dot1x.acct_servers: 4 (at most 3)", true},
        {"platform: unknown key", "{}", "{\"lldp\": {\"enable\": 1}}", {}, "unknown key \"enable\" at lldp",
         true},
        {"fault: unknown function", "{}", nullptr, {"--fail", "kvd_if_setVlan"}, "--fail kvd_if_setVlan: "},
        {"fault: call number", "{}", nullptr, {"--fail", "kvd_if_setVlanConfig#0"},
         "--fail kvd_if_setVlanConfig#0: "},
        {"fault: value", "{}", nullptr, {"--fail", "kvd_if_setVlanConfig=x"},
         "--fail kvd_if_setVlanConfig=x: "},
        {"log level", "{}", nullptr, {"--log-level", "loud"}, "--log-level"},
        {"plug-in", "{}", nullptr, {"--plugin", "/nonexistent/libeth.so"},
         "ethcfg: cannot load plug-in /nonexistent/libeth.so: "},
        {"output", "{}", nullptr, {"--write-platform", "/nonexistent/out.json"},
         "ethcfg: /nonexistent/out.json: cannot write the file"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A null config stands for a file that is never written, which gives the "cannot read the
        // file" row.
        const fs::path config = c.config ? file("config.json", c.config) : dir / "absent.json";
        const fs::path out = dir / "out.json";
        std::vector<std::string> args{"apply", config.string()};
        // Every row also gets an output file, unless it names its own, so the check below can show
        // that a refused run writes nothing.
        if (std::find(c.extra.begin(), c.extra.end(), "--write-platform") == c.extra.end())
            args.insert(args.end(), {"--write-platform", out.string()});
        if (c.platform)
            args.insert(args.end(), {"--platform", file("platform.json", c.platform).string()});
        // The row's own options come last, after the files.
        args.insert(args.end(), c.extra.begin(), c.extra.end());

        const Result r = run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        if (c.extra.empty()) {
            const std::string named = c.names_platform ? (dir / "platform.json").string() : config.string();
            // For rows without extra options, stderr must begin with "ethcfg: ", the path of the
            // file at fault and ": ".
            EXPECT_EQ(r.err.rfind("ethcfg: " + named + ": ", 0), 0u) << r.err;
        }
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(out));
        // Only this row's inputs may be in the directory. The bools for config.json and
        // platform.json add up to 0, 1 or 2 entries.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
                  static_cast<long>(fs::exists(dir / "config.json")) + fs::exists(dir / "platform.json"));
        // Removing the inputs lets the next row start with an empty directory; fs::remove on a
        // missing file returns false without throwing.
        fs::remove(dir / "config.json");
        fs::remove(dir / "platform.json");
    }
}

TEST_F(EthcfgTest, ValidateChecksWithoutRunning)
{
    const Result good = run(
        {"validate", example("office-dot1x.json"), "--platform", example("platform-office-installed.json")});
    // The office example on a 4-port platform is valid with exit 0, and the report gives the
    // platform's port count.
    EXPECT_EQ(good.code, 0) << good.err;
    EXPECT_NE(good.out.find("office-dot1x.json: valid"), std::string::npos) << good.out;
    EXPECT_NE(good.out.find("platform-office-installed.json: valid; 4 ports"), std::string::npos) << good.out;

    // Four port entries on a 3-port access point: the last is never applied.
    const Result short_of_ports =
        run({"validate", example("office-dot1x.json"), "--platform", example("platform-dwpd-auto.json")});
    // The same configuration on a 3-port platform is readable but would not apply in full, which
    // gives exit 4 rather than 2.
    EXPECT_EQ(short_of_ports.code, 4) << short_of_ports.err;
    EXPECT_NE(short_of_ports.out.find("eth_ports: 4 entries for 3 ports"), std::string::npos)
        << short_of_ports.out;

    const fs::path bad = file("bad.json", "{\"eth_profiles\": [{\"id\": true}]}");
    const Result r = run({"validate", bad.string()});
    EXPECT_EQ(r.code, 2);
    // A wrong type is exit 2, with the message prefixed by the file's path and the path into the
    // JSON.
    EXPECT_NE(r.err.find(bad.string() + ": wrong type at eth_profiles[0].id"), std::string::npos) << r.err;
}

// ---- what a run reports -------------------------------------------------------

TEST_F(EthcfgTest, JsonDocumentHasTheDocumentedShape)
{
    const Result r = run({"apply", example("office-dot1x.json"), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The start of the output is compared as raw bytes. This pins the order of the first keys, the
    // compact form without spaces and the values status 0, changed 1 and restart_flags 0, none of
    // which the parsed Struct would show.
    EXPECT_EQ(r.out.rfind("{\"status\":0,\"changed\":1,\"restart_flags\":0,\"log\":[", 0), 0u)
        << r.out.substr(0, 80);
    const pb::Struct doc = parse_object(r.out);
    std::set<std::string> keys;
    for (const auto &entry : doc.fields())
        keys.insert(entry.first);
    // Exactly these eight top-level keys, no more and no fewer.
    EXPECT_EQ(keys, (std::set<std::string>{"status", "changed", "restart_flags", "log", "trace", "changes",
                                           "faults", "platform"}));

    // Without --log-level the document carries every line, debug included.
    std::set<std::string> levels;
    for (const auto &line : key(doc, "log").list_value().values()) {
        levels.insert(key(line.struct_value(), "level").string_value());
        const std::string text = key(line.struct_value(), "text").string_value();
        // Each log text is non-empty and carries no trailing newline.
        EXPECT_FALSE(text.empty() || text.back() == '\n') << text;
    }
    EXPECT_TRUE(levels.count("debug") && levels.count("info")) << levels.size();

    bool vlan_set = false;
    for (const auto &call : key(doc, "trace").list_value().values()) {
        const auto &c = call.struct_value();
        // Every traced call's return is a JSON number.
        EXPECT_EQ(key(c, "ret").kind_case(), pb::Value::kNumberValue);
        if (key(c, "fn").string_value() != "kvd_if_setVlanConfig")
            continue;
        const auto &args = key(c, "args").list_value().values();
        // kvd_if_setVlanConfig is traced with five arguments. For eth1, index 1 is the bridge,
        // index 3 the untagged id and index 4 the member list as a string, so 20 appears both as a
        // number and as "20".
        ASSERT_EQ(args.size(), 5);
        if (args[0].string_value() == "eth1") {
            vlan_set = true;
            EXPECT_EQ(args[1].number_value(), 0);  // bridge
            EXPECT_EQ(args[3].number_value(), 20); // untagged id
            EXPECT_EQ(args[4].string_value(), "20");
        }
    }
    // At least one such call must be for eth1, or the argument checks above never ran.
    EXPECT_TRUE(vlan_set);

    const pb::Struct &platform = key(doc, "platform").struct_value();
    expect_every_key(platform, *ethcfg::schema::Platform::descriptor(), "platform.");
    // The platform dump holds the 4 ports of the default access point.
    EXPECT_EQ(key(platform, "ports").list_value().values_size(), 4);
}

// "Every key written" holds for an empty list too: an access point without
// ports has "ports": [] in the document and in the written platform, which
// reads back as no ports (a missing key would mean four default ones).
TEST_F(EthcfgTest, AccessPointWithoutPortsKeepsEveryKey)
{
    const fs::path written = dir / "after.json";
    const pb::Struct doc =
        apply_json({file("config.json", "{}").string(), "--platform",
                    file("platform.json", "{\"ports\": []}").string(), "--write-platform", written.string()});
    EXPECT_EQ(key(doc, "status").number_value(), 0);
    const pb::Struct &platform = key(doc, "platform").struct_value();
    expect_every_key(platform, *ethcfg::schema::Platform::descriptor(), "platform.");
    EXPECT_EQ(key(platform, "ports").kind_case(), pb::Value::kListValue);
    // The empty list is present, of list kind and of size 0, not missing and not null.
    EXPECT_EQ(key(platform, "ports").list_value().values_size(), 0);

    const pb::Struct saved = parse_object(slurp(written));
    expect_every_key(saved, *ethcfg::schema::Platform::descriptor(), "");
    const Result again =
        run({"validate", file("config.json", "{}").string(), "--platform", written.string()});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find(written.string() + ": valid; 0 ports"), std::string::npos) << again.out;
}

TEST_F(EthcfgTest, HumanReportShowsResultChangesLogAndCalls)
{
    const Result r = run({"apply", example("tunnel-to-controller.json"), "--trace", "--log-level", "debug"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Squeezing spaces makes the checks independent of column widths. A continuation row such as "
    // attached_bridge" keeps one leading space where the port column was blank.
    const std::string out = squeeze(r.out);
    for (const char *part :
         {"result 0 (success)", "changed 1", "eth1 vlan.bridge 0 (local) → 17 (tunnel slot 1)",
          " attached_bridge 0 (local) → 17 (tunnel slot 1)", "\n debug apcfg_eth_",
          "* kvd_if_setAttachedBridge(\"eth1\", 17) = 0"})
        EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << r.out;
}

TEST_F(EthcfgTest, SecretsAreMaskedUnlessAskedFor)
{
    // RADIUS secrets from the office example, the EAP password from the uplink one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"office-dot1x.json", "Radius-Primary-7f3a"},
        {"uplink-supplicant.json", "Uplink-Pass-0b9d"},
    };
    for (const auto &[config, secret] : cases) {
        SCOPED_TRACE(config);
        // Each example is checked both in the text trace and in the JSON document.
        for (const std::vector<std::string> &mode : {std::vector<std::string>{"--trace"}, {"--json"}}) {
            std::vector<std::string> args{"apply", example(config)};
            args.insert(args.end(), mode.begin(), mode.end());
            const Result masked = run(args);
            EXPECT_EQ(masked.code, 0) << masked.err;
            EXPECT_EQ(masked.out.find(secret), std::string::npos);
            EXPECT_NE(masked.out.find("******"), std::string::npos);

            // The second run differs only by --show-secrets, so the secret and the mask must swap
            // places.
            args.push_back("--show-secrets");
            const Result shown = run(args);
            EXPECT_NE(shown.out.find(secret), std::string::npos);
            EXPECT_EQ(shown.out.find("******"), std::string::npos);
        }
    }

    // In the document: the secret arguments of the trace and the platform dump.
    const pb::Struct doc = apply_json({example("uplink-supplicant.json")});
    int masked_calls = 0;
    for (const auto &call : key(doc, "trace").list_value().values()) {
        const auto &c = call.struct_value();
        const auto &args = key(c, "args").list_value().values();
        if (key(c, "fn").string_value() == "kvd_eth1x_psetEAPPassword") {
            // The password is the second argument of the EAP call, and it is masked in the trace.
            EXPECT_EQ(args[1].string_value(), "******");
            ++masked_calls;
        }
        if (key(c, "fn").string_value() == "kvd_eth1x_setAAA") {
            // Addresses in argument 4 stay in clear, while the secrets list in argument 6 is
            // masked. An empty secret stays "", so an unset secret is not shown as a set one.
            EXPECT_EQ(args[4].list_value().values(0).string_value(), "2001:db8:50::1");
            EXPECT_EQ(args[6].list_value().values(0).string_value(), "******");
            EXPECT_EQ(args[6].list_value().values(1).string_value(), ""); // empty stays empty
            ++masked_calls;
        }
    }
    // Two matching calls in all, counting both functions together, so neither check above was
    // skipped.
    EXPECT_EQ(masked_calls, 2);
    const auto &eth0 =
        key(key(doc, "platform").struct_value(), "ports").list_value().values(0).struct_value();
    const auto &dot1x = key(eth0, "dot1x").struct_value();
    EXPECT_EQ(key(dot1x, "eap_password").string_value(), "******");
    // In the platform dump, only the password is masked; the identity stays readable.
    EXPECT_EQ(key(dot1x, "eap_identity").string_value(), "ap-branch-12@corp.example");
}

TEST_F(EthcfgTest, WrittenPlatformIsCompleteAndOwnerOnly)
{
    const fs::path out = dir / "after.json";
    const Result r = run({"apply", example("office-dot1x.json"), "--write-platform", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string text = slurp(out);
    // The written platform keeps the real secret, not the mask used on stdout.
    EXPECT_NE(text.find("Radius-Primary-7f3a"), std::string::npos);
    expect_every_key(parse_object(text), *ethcfg::schema::Platform::descriptor(), "");
    // Masking with perms::all keeps only the permission bits, which must be exactly owner read and
    // write (0600).
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(EthcfgTest, PlanShowsChangesAndWritesNothing)
{
    // A copy in the test directory lets the test see whether plan changed or added any file.
    const fs::path platform = file("platform.json", slurp(example("platform-office-installed.json")));
    const std::string before = slurp(platform);
    const auto entries = [this] {
        return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    };
    const auto count_before = entries();

    const Result r = run({"plan", example("office-dot1x.json"), "--platform", platform.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("nothing is written"), std::string::npos);
    const std::string out = squeeze(r.out);
    // After squeezing, the row for the second RADIUS server must show the old and new addresses,
    // with both secrets masked.
    EXPECT_NE(out.find(" dot1x.auth_servers[1] \"10.20.0.13\" port 1812 secret ****** → "
                       "\"10.20.0.12\" port 1812 secret ******\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(out.find("\n eth3 state 0 (down) → 1 (up)\n"), std::string::npos) << r.out;
    EXPECT_EQ(slurp(platform), before);
    EXPECT_EQ(entries(), count_before);

    // plan refuses --write-platform with exit 2, and the file must not appear.
    EXPECT_EQ(run({"plan", example("office-dot1x.json"), "--write-platform", (dir / "x.json").string()}).code,
              2);
    EXPECT_FALSE(fs::exists(dir / "x.json"));
}

// plan --detailed-exitcode tells a script whether an apply would change
// anything, as well as whether it would work.
TEST_F(EthcfgTest, PlanDetailedExitCodeTellsChangesFromNone)
{
    const fs::path written = dir / "applied.json";
    // The platform written by this apply is the state after office-dot1x.json, which the "nothing
    // to change" row plans against.
    ASSERT_EQ(run({"apply", example("office-dot1x.json"), "--write-platform", written.string()}).code, 0);
    const std::string bad_vlan = file("bad-vlan.json", "{\"eth_ports\": [{\"profile_id\": 1}], "
                                                       "\"eth_profiles\": [{\"id\": 1, \"untag_id\": 5000}]}")
                                     .string();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int code;
    };
    // With --detailed-exitcode: 3 for changes, 0 for none, 1 for a plan that would fail and 2 for
    // unusable input. The "unmarked change" row turns LLDP off starting from a platform where it
    // is on.
    const std::vector<Case> cases = {
        {"changes", {example("office-dot1x.json")}, 3},
        {"nothing to change", {example("office-dot1x.json"), "--platform", written.string()}, 0},
        // LLDP is turned off without marking the transaction changed; the
        // setting still changes.
        {"unmarked change",
         {file("empty.json", "{}").string(), "--platform",
          file("lldp-on.json", "{\"lldp\": {\"enabled\": 1}, \"ports\": []}").string()},
         3},
        {"would fail", {bad_vlan}, 1},
        {"unusable input", {file("bad.json", "{\"eth_ports\": [").string()}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"plan"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result plain = run(args);
        args.push_back("--detailed-exitcode");
        const Result detailed = run(args);
        EXPECT_EQ(detailed.code, c.code) << detailed.err;
        // Without the option a plan that would work exits 0, changes or not.
        EXPECT_EQ(plain.code, c.code == 3 ? 0 : c.code) << plain.err;
        // The option changes only the exit status, never the printed plan.
        EXPECT_EQ(detailed.out, plain.out);
    }
    const Result help = run({"plan", "--help"});
    EXPECT_NE(help.out.find("--detailed-exitcode"), std::string::npos) << help.out;
}

// ---- faults, handle, and the record built from the files ----------------------

TEST_F(EthcfgTest, FaultsChangeTheStatus)
{
    struct Case {
        std::string option;
        std::string fn;
        int ret;
        int status;
    };
    // Each --fail value paired with the return it injects and the status the apply must report. A
    // bare name fails the first call with -1.
    const std::vector<Case> cases = {
        {"kvd_if_setVlanConfig", "kvd_if_setVlanConfig", -1, -1},
        {"kvd_if_setVlanConfig#2=-7", "kvd_if_setVlanConfig", -7, -1},
        {"kvd_eth_setPortState=-5", "kvd_eth_setPortState", -5, -2},
        {"kvd_lan_getWanDetectMode=-3", "kvd_lan_getWanDetectMode", -3, 29},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        const Result r = run({"apply", example("tunnel-to-controller.json"), "--json", "--fail", c.option});
        // Every one of these faults makes the apply fail with exit 1.
        EXPECT_EQ(r.code, 1) << r.err;
        const pb::Struct doc = parse_object(r.out);
        EXPECT_EQ(key(doc, "status").number_value(), c.status);
        const auto &trace = key(doc, "trace").list_value().values();
        // The trace must hold a call of the faulted function that returned the injected value.
        const bool faulted = std::any_of(trace.begin(), trace.end(), [&](const pb::Value &v) {
            return key(v.struct_value(), "fn").string_value() == c.fn &&
                   key(v.struct_value(), "ret").number_value() == c.ret;
        });
        EXPECT_TRUE(faulted);
    }
}

TEST_F(EthcfgTest, NoHandleMakesNoPlatformCall)
{
    const pb::Struct doc = apply_json({example("office-dot1x.json"), "--no-handle"});
    // With --no-handle, the apply fails with status -1 and the trace is empty.
    EXPECT_EQ(key(doc, "status").number_value(), -1);
    EXPECT_EQ(key(doc, "trace").list_value().values_size(), 0);
}

TEST_F(EthcfgTest, AbsentPortTableDiffersFromAnEmptyOne)
{
    const auto port_count_lines = [this](const char *config) {
        // With --log-level error, the log array holds only error lines, so its size counts the
        // errors.
        const pb::Struct doc = apply_json({file("config.json", config).string(), "--log-level", "error"});
        return key(doc, "log").list_value().values_size();
    };
    // An empty table is too short for each of the 4 ports; no table is no configuration.
    EXPECT_EQ(port_count_lines("{}"), 0);
    // An explicit null is treated as no table, like a missing key, not as an empty list.
    EXPECT_EQ(port_count_lines("{\"eth_ports\": null}"), 0);
    EXPECT_EQ(port_count_lines("{\"eth_ports\": []}"), 4);
}

TEST_F(EthcfgTest, PlatformNullIsUnsetAndAbsentIsDefault)
{
    const fs::path platform =
        file("platform.json", "{\"wan_detect_mode\": null, \"lldp\": {\"holdtime\": null},"
                              " \"ports\": [{\"attached_bridge\": null}, {\"name\": \"lan7\"}]}");
    const pb::Struct doc = apply_json({file("config.json", "{}").string(), "--platform", platform.string()});
    const pb::Struct &p = key(doc, "platform").struct_value();
    // A null in the platform file stays null in the dump, while the missing lldp.interval takes
    // its default, 30.
    EXPECT_EQ(key(p, "wan_detect_mode").kind_case(), pb::Value::kNullValue);
    EXPECT_EQ(key(key(p, "lldp").struct_value(), "holdtime").kind_case(), pb::Value::kNullValue);
    EXPECT_EQ(key(key(p, "lldp").struct_value(), "interval").number_value(), 30);
    const auto &ports = key(p, "ports").list_value().values();
    ASSERT_EQ(ports.size(), 2);
    // The unnamed first port is dumped as "eth0", and the second keeps its given name.
    EXPECT_EQ(key(ports[0].struct_value(), "name").string_value(), "eth0");
    EXPECT_EQ(key(ports[0].struct_value(), "attached_bridge").kind_case(), pb::Value::kNullValue);
    EXPECT_EQ(key(ports[1].struct_value(), "name").string_value(), "lan7");
    // attached_bridge null stays null, while a missing one becomes 0.
    EXPECT_EQ(key(ports[1].struct_value(), "attached_bridge").number_value(), 0);
}

TEST_F(EthcfgTest, BinaryConfigurationAppliesLikeItsJson)
{
    ethcfg::schema::EthConfig msg;
    // The JSON example is parsed into the EthConfig message and serialized as protobuf binary into
    // office.pb.
    ASSERT_TRUE(pb::util::JsonStringToMessage(slurp(example("office-dot1x.json")), &msg).ok());
    std::string bytes;
    ASSERT_TRUE(msg.SerializeToString(&bytes));
    const fs::path pb_file = file("office.pb", bytes);

    const Result from_json = run({"apply", example("office-dot1x.json"), "--json"});
    const Result from_binary = run({"apply", pb_file.string(), "--json"});
    EXPECT_EQ(from_binary.code, 0) << from_binary.err;
    // The whole stdout must match byte for byte, so both forms of the file lead to the same run
    // and the same report.
    EXPECT_EQ(from_binary.out, from_json.out);
}

// A platform written after an apply is where the same apply has nothing
// left to do: no change, and no write but the unconditional LLDP turn-offs.
TEST_F(EthcfgTest, SecondApplyOnTheWrittenPlatformChangesNothing)
{
    // Each configuration is paired with the platform for its first apply; an empty string means no
    // --platform.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"office-dot1x.json", ""},
        {"tunnel-to-controller.json", ""},
        {"uplink-supplicant.json", ""},
        {"gateway-ap.json", "platform-dwpd-auto.json"},
    };
    for (const auto &[config, platform] : cases) {
        SCOPED_TRACE(config);
        const fs::path written = dir / "written.json";
        std::vector<std::string> first{"apply", example(config), "--write-platform", written.string()};
        if (!platform.empty())
            first.insert(first.end(), {"--platform", example(platform)});
        ASSERT_EQ(run(first).code, 0);

        const pb::Struct doc = apply_json({example(config), "--platform", written.string()});
        EXPECT_EQ(key(doc, "status").number_value(), 0);
        EXPECT_EQ(key(doc, "changed").number_value(), 0);
        for (const auto &call : key(doc, "trace").list_value().values()) {
            const auto &c = call.struct_value();
            const std::string fn = key(c, "fn").string_value();
            // Only setters are checked: calls whose name contains "_set" or "_pset".
            if (fn.find("_set") == std::string::npos && fn.find("_pset") == std::string::npos)
                continue;
            const auto &args = key(c, "args").list_value().values();
            // The only writes allowed are kvd_lldpd_setEnable or kvd_lldpd_setMgmt, each called
            // with the single argument 0.
            EXPECT_TRUE((fn == "kvd_lldpd_setEnable" || fn == "kvd_lldpd_setMgmt") && args.size() == 1 &&
                        args[0].number_value() == 0)
                << fn;
        }
        // Removing the file keeps a failed write in the next case from being hidden by this case's
        // output.
        fs::remove(written);
    }
}

} // namespace
