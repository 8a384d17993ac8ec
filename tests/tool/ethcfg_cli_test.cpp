// ethcfg's command line as a user meets it: what validate finds in a file
// that parses, the --json changes and faults beside the text report, and
// the help, version and typo messages.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_to_files.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using Result = ethtest::RunResult;

using ethtest::slurp;

// Joins the ETHCFG_EXAMPLES directory and the name with a slash; nothing here checks that the file
// exists.
std::string example(const std::string &name) { return std::string(ETHCFG_EXAMPLES) + "/" + name; }

// Gives each test a fresh temporary directory: SetUp makes it, file() writes inputs into it, run()
// hands it to run_captured with every command, and TearDown deletes it with everything in it.
class EthcfgCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp needs a template that ends in XXXXXX and rewrites those characters in place, so
        // the writable buffer of tmpl is passed and tmpl then holds the name of the directory it
        // made.
        std::string tmpl = (fs::temp_directory_path() / "ethcfg-cli-XXXXXX").string();
        // A failed ASSERT in SetUp ends the test before its body runs, so no test runs without its
        // directory.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    // remove_all also takes whatever the tool wrote into the directory, so no file from one test
    // is seen by the next.
    void TearDown() override { fs::remove_all(dir); }

    // Writes the text byte for byte, with binary mode and no newline translation, and returns the
    // full path. The temporary stream is flushed and closed at the end of the statement, so the
    // file is complete before the path is used. Writing the same name again replaces the file, as
    // the validate loop does with config.json for each case.
    std::string file(const std::string &name, const std::string &text) const
    {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    }

    // argv[0] is the tool's path and the caller's arguments follow it in order. A code of -1 means
    // the program could not be started. EXPECT is used rather than ASSERT so that the test goes on
    // and the later checks fail beside the captured output.
    Result run(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{ETHCFG_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = ethtest::run_captured(argv, dir);
        EXPECT_NE(r.code, -1) << "cannot start " << ETHCFG_PATH;
        return r;
    }

    fs::path dir;
};

// A configuration with one bad value spliced into an otherwise clean one.
std::string config_with(const std::string &profile_extra, const std::string &port_extra,
                        const std::string &top_extra = "")
{
    // Each extra starts with its own comma. profile_extra goes into the only Ethernet profile
    // after its authenticator, port_extra into the first of the two port entries after
    // "profile_id": 1, and top_extra after the eth_profiles array. Example: config_with(",
    // \"untag_id\": 5000", "") yields a profile {"id": 1, ..., "authenticator": {...}, "untag_id":
    // 5000}. The second port entry, the profile and the AAA profile "corp" stay as they were.
    return R"({"aaa_profiles": [{"profile_id": "corp", "servers": [{"addr": "198.18.0.10", "port": 1812, "secret": "s"}]}],
  "eth_ports": [{"profile_id": 1)" +
           port_extra + R"(}, {"profile_id": 1}],
  "eth_profiles": [{"id": 1, "auth_role": 2, "authenticator": {"auth_profile_id": "corp"})" +
           profile_extra + "}]" + top_extra + "}";
}

// ---- validate ---------------------------------------------------------------

TEST_F(EthcfgCliTest, ValidateNamesEachValueTheApplyWouldRefuse)
{
    // One configuration per row, with the options added after the file, the exit status expected
    // and the line expected in the report.
    struct Case {
        const char *what;
        std::string config;
        std::vector<std::string> extra; // --host and its file, say
        // 0 for a valid file and 4 when validate reports a finding, as the rows use them.
        int code;
        std::string finding; // a line of the output, "" for none
    };
    // A host with two ports. That is why "more entries than the host's ports" expects "3 entries
    // for 2 ports", while without --host five entries are counted against 4 ports.
    const std::string host = file("host.json", R"({"state_dir": "st", "ports": ["eth0", "eth1"]})");
    // Pairs of rows tell the check made without --host apart from the host's. For example, the
    // NAS-ID with a newline passes with exit 0 alone, but is refused with --host, and the newline
    // is shown escaped as \x0A. Findings that end in ": " pin only the value and the words "is
    // refused by the host", not the host's reason.
    const std::vector<Case> cases = {
        {"clean", config_with("", ""), {}, 0, ""},
        {"clean on the host", config_with("", ""), {"--host", host}, 0, ""},
        {"untagged id too large",
         config_with(R"(, "untag_id": 5000)", ""),
         {},
         4,
         "eth_profiles[0].untag_id: 5000 is out of range 0..4094"},
        {"negative untagged id of an overriding port",
         config_with("", R"(, "vlan_override": true, "untag_id": -1)"),
         {},
         4,
         "eth_ports[0].untag_id: -1 is out of range 0..4094"},
        {"member list",
         config_with(R"(, "vlan_members": "1-9999,abc")", ""),
         {},
         4,
         "eth_profiles[0].vlan_members: \"1-9999,abc\" is not a VLAN member list"},
        {"role",
         R"({"eth_ports": [{"profile_id": 1}], "eth_profiles": [{"id": 1, "auth_role": 7}]})",
         {},
         4,
         "eth_profiles[0].auth_role: 7 is not a role"},
        {"server address",
         R"({"aaa_profiles": [{"profile_id": "corp", "servers": [{"addr": "radius.example", "port": 1812}]}]})",
         {},
         4,
         "aaa_profiles[0].servers[0].addr: \"radius.example\" is not a numeric IPv4 or IPv6 address"},
        {"server port",
         R"({"aaa_profiles": [{"profile_id": "corp", "servers": [{"addr": "198.18.0.10", "port": 70000}]}]})",
         {},
         4,
         "aaa_profiles[0].servers[0].port: 70000 is out of range 0..65535"},
        {"AAA profile that does not exist",
         R"({"eth_ports": [{"profile_id": 1}], "eth_profiles": [{"id": 1, "auth_role": 2, "authenticator": {"auth_profile_id": "nope"}}]})",
         {},
         4,
         "eth_profiles[0].authenticator.auth_profile_id: \"nope\" names no AAA profile"},
        {"port profile that does not exist",
         R"({"eth_ports": [{"profile_id": 1}, {"profile_id": 9}], "eth_profiles": [{"id": 1}]})",
         {},
         4,
         "eth_ports[1].profile_id: 9 names no Ethernet profile"},
        {"more entries than ports",
         R"({"eth_ports": [{"profile_id": 1}, {"profile_id": 1}, {"profile_id": 1}, {"profile_id": 1}, {"profile_id": 1}], "eth_profiles": [{"id": 1}]})",
         {},
         4,
         "eth_ports: 5 entries for 4 ports"},
        {"more entries than the host's ports",
         R"({"eth_ports": [{"profile_id": 1}, {"profile_id": 1}, {"profile_id": 1}], "eth_profiles": [{"id": 1}]})",
         {"--host", host},
         4,
         "eth_ports: 3 entries for 2 ports"},
        {"NAS-ID coding",
         config_with(R"(, "nas_id_type": 2)", ""),
         {},
         4,
         "eth_profiles[0].nas_id_type: 2 is not 0 (MAC form) or 1 (text)"},
        {"NAS-ID with a newline: the simulator takes it",
         config_with(R"(, "nas_id_type": 1, "user_defined_nas_id": "a\nb")", ""),
         {},
         0,
         ""},
        {"NAS-ID with a newline: the host refuses it",
         config_with(R"(, "nas_id_type": 1, "user_defined_nas_id": "a\nb")", ""),
         {"--host", host},
         4,
         "eth_profiles[0].user_defined_nas_id: \"a\\x0Ab\" is refused by the host: "},
        {"port state the host refuses",
         config_with("", R"(, "state": 2)"),
         {"--host", host},
         4,
         "eth_ports[0].state: 2 is refused by the host: "},
        {"VLAN type the host refuses",
         config_with(R"(, "type": 3)", ""),
         {"--host", host},
         4,
         "eth_profiles[0].type: 3 is refused by the host: "},
        {"the local RADIUS proxy without upstreams in HOST.json",
         R"({"aaa_profiles": [{"profile_id": "corp"}], "eth_ports": [{"profile_id": 1}],
  "eth_profiles": [{"id": 1, "auth_role": 2, "authenticator": {"auth_proxy": true, "auth_profile_id": "corp"}}]})",
         {"--host", host},
         4,
         "eth_profiles[0].authenticator.auth_proxy: the local RADIUS proxy has no upstream in HOST.json"},
        {"a MAC-bypass secret the host's RADIUS client would split",
         R"({"aaa_profiles": [{"profile_id": "corp", "servers": [{"addr": "198.18.0.10", "secret": "two words"}]}],
  "eth_ports": [{"profile_id": 1}],
  "eth_profiles": [{"id": 1, "auth_role": 2, "authenticator": {"auth_profile_id": "corp", "mac_bypass": true}}]})",
         {"--host", host},
         4,
         "aaa_profiles[0].servers[0].secret: MAC bypass (eth_profiles[0]) needs a RADIUS secret without "
         "spaces"},
        {"a guest VLAN equal to the port's untagged VLAN",
         R"({"aaa_profiles": [{"profile_id": "corp", "servers": [{"addr": "198.18.0.10", "secret": "s"}]}],
  "eth_ports": [{"profile_id": 1}],
  "eth_profiles": [{"id": 1, "auth_role": 2, "type": 0, "untag_id": 20, "dvlan": true, "guest_vid": 20,
                    "authenticator": {"auth_profile_id": "corp"}}]})",
         {"--host", host},
         4,
         "eth_profiles[0].guest_vid: 20 is refused by the host: guest VLAN must not be VLAN 1 nor one of the "
         "port's own VLANs"},
        {"a guest VLAN on a trunk's tagged member",
         R"({"aaa_profiles": [{"profile_id": "corp", "servers": [{"addr": "198.18.0.10", "secret": "s"}]}],
  "eth_ports": [{"profile_id": 1}],
  "eth_profiles": [{"id": 1, "auth_role": 3, "type": 1, "untag_id": 10, "vlan_members": "30-40", "dvlan": true,
                    "guest_vid": 35, "authenticator": {"auth_profile_id": "corp"}}]})",
         {"--host", host},
         4,
         "eth_profiles[0].guest_vid: 35 is refused by the host: guest VLAN must not be VLAN 1"},
        {"a guest VLAN out of range",
         R"({"aaa_profiles": [{"profile_id": "corp", "servers": [{"addr": "198.18.0.10", "secret": "s"}]}],
  "eth_ports": [{"profile_id": 1}],
  "eth_profiles": [{"id": 1, "auth_role": 2, "untag_id": 10, "dvlan": true, "guest_vid": 5000,
                    "authenticator": {"auth_profile_id": "corp"}}]})",
         {"--host", host},
         4,
         "eth_profiles[0].guest_vid: 5000 is refused by the host: guest VLAN must be 1..4094"},
        {"a guest VLAN on a port that is not VLAN aware",
         R"({"aaa_profiles": [{"profile_id": "corp", "servers": [{"addr": "198.18.0.10", "secret": "s"}]}],
  "eth_ports": [{"profile_id": 1}],
  "eth_profiles": [{"id": 1, "auth_role": 2, "untag_id": 10, "guest_vid": 30,
                    "authenticator": {"auth_profile_id": "corp"}}]})",
         {"--host", host},
         4,
         "eth_profiles[0].guest_vid: 30 is refused by the host: a guest VLAN needs a VLAN-aware port"},
        {"LLDP interval the host refuses",
         config_with("", "", R"(, "lldp": {"enable": true, "interval": 0})"),
         {"--host", host},
         4,
         "lldp.interval: 0 is refused by the host: "},
    };
    for (const auto &c : cases) {
        // Names the failing row in gtest's output, since every row writes the same file name.
        SCOPED_TRACE(c.what);
        // config.json is overwritten for each row, so only the current row's text is validated.
        std::vector<std::string> args{"validate", file("config.json", c.config)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = run(args);
        // On a wrong exit status, both streams are printed to show what validate said.
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        if (c.finding.empty()) {
            // A clean case must print the ": valid;" verdict somewhere on stdout.
            EXPECT_NE(r.out.find(": valid;"), std::string::npos) << r.out;
        } else {
            // The leading newline and two spaces anchor the finding to the start of an indented
            // report line, so the same words inside some other line do not pass.
            EXPECT_NE(r.out.find("\n  " + c.finding), std::string::npos) << r.out;
        }
    }
}

// Ties validate to apply. Each configuration validate rejects with exit 4 must also make apply
// exit 1 with a non-zero status in its JSON document.
TEST_F(EthcfgCliTest, ValidateFindingsAreWhatTheApplyFailsOn)
{
    // Each value validate reports as failing the apply does fail it.
    for (
        const std::string &config :
        {config_with(R"(, "untag_id": 5000)", ""),
         std::string(
             R"({"eth_ports": [{"profile_id": 1}], "eth_profiles": [{"id": 1, "auth_role": 2, "authenticator": {"auth_profile_id": "nope"}}]})"),
         config_with(R"(, "nas_id_type": 2)", "")}) {
        SCOPED_TRACE(config);
        // The same file feeds both runs, so both judge identical text.
        const std::string path = file("config.json", config);
        EXPECT_EQ(run({"validate", path}).code, 4);
        const Result apply = run({"apply", path, "--json"});
        EXPECT_EQ(apply.code, 1) << apply.err;
        // json::parse throws on output that is not JSON; gtest counts the exception as a failure
        // of this test.
        EXPECT_NE(json::parse(apply.out)["status"], 0);
    }
}

// A wrong type is a fault in the input itself. It gives exit 2, not the 4 of a finding, and
// nothing is printed on stdout.
TEST_F(EthcfgCliTest, UnusableInputStaysExitTwo)
{
    const Result r = run({"validate", file("bad.json", "{\"eth_profiles\": [{\"id\": true}]}")});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
}

// ---- the JSON document against the text report -------------------------------

// The Changes rows of a text report: port (carried down), setting, old, new.
std::vector<json> text_rows(const std::string &report)
{
    // Takes rows from the line after the "  PORT  " header up to the first blank line or the first
    // line without the arrow. A row whose third character is not a space starts a new port.
    // Indented rows below it keep that port. Example: "  eth1  dot1x.role  0 (open)  →  2
    // (authenticator)" gives port eth1, setting dot1x.role, old "0 (open)" and new "2
    // (authenticator)".
    std::vector<json> rows;
    std::istringstream in(report);
    std::string line;
    bool table = false;
    std::string port;
    // The arrow is a multibyte UTF-8 character with two spaces on each side. size() counts bytes,
    // which matches the byte offsets that find returns.
    const std::string arrow = "  →  ";
    while (std::getline(in, line)) {
        // rfind with position 0 matches only at the start of the line, which makes it a
        // starts-with test.
        if (line.rfind("  PORT  ", 0) == 0) {
            table = true;
            continue;
        }
        if (!table)
            continue;
        if (line.empty())
            break;
        const std::size_t at = line.find(arrow);
        if (at == std::string::npos)
            break;
        std::istringstream head(line.substr(0, at));
        std::string first;
        std::string second;
        // first and second are the first two words before the arrow. On a continuation row, the
        // setting is the first word.
        head >> first >> second;
        std::string setting = first;
        if (line.rfind("  ", 0) == 0 && line[2] != ' ') {
            port = first;
            setting = second;
        }
        // OLD starts after the setting's column.
        const std::size_t setting_at = line.find(setting, line[2] == ' ' ? 0 : port.size() + 2);
        std::string old = line.substr(setting_at + setting.size(), at - setting_at - setting.size());
        old.erase(0, old.find_first_not_of(' '));
        // If OLD is all spaces, both erase calls empty it: npos from find_first_not_of clears the
        // whole string, and npos + 1 wraps to 0.
        old.erase(old.find_last_not_of(' ') + 1);
        rows.push_back(
            {{"port", port}, {"setting", setting}, {"old", old}, {"new", line.substr(at + arrow.size())}});
    }
    return rows;
}

// Runs each example twice, as text and with --json, and requires the document's changes array to
// equal the text table row by row, in the same order.
TEST_F(EthcfgCliTest, JsonChangesAreTheTextRows)
{
    struct Case {
        const char *config;
        std::vector<std::string> extra;
    };
    const std::vector<Case> cases = {
        {"office-dot1x.json", {}},
        {"office-dot1x.json", {"--show-secrets"}},
        {"tunnel-to-controller.json", {}},
        {"gateway-ap.json", {"--platform", example("platform-dwpd-auto.json")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        std::vector<std::string> args{"apply", example(c.config)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result text = run(args);
        args.push_back("--json");
        const Result doc = run(args);
        // The same exit status in both modes, so the two reports describe the same run.
        ASSERT_EQ(text.code, doc.code) << doc.err;
        const json changes = json::parse(doc.out)["changes"];
        const auto rows = text_rows(text.out);
        // If the parser found no rows, the equality below would compare nothing, so an empty
        // result fails here first.
        ASSERT_FALSE(rows.empty()) << text.out;
        // nlohmann objects compare by key and value, with key order ignored, while the arrays
        // compare element by element in order.
        EXPECT_EQ(changes, json(rows)) << text.out;
        // Secrets masked as in the text, unless asked for; names beside codes.
        const bool clear = c.extra == std::vector<std::string>{"--show-secrets"};
        // "******" must appear in the document only for office-dot1x.json without --show-secrets.
        // The other examples must have no masked text anywhere in the document.
        EXPECT_EQ(doc.out.find("******") != std::string::npos,
                  !clear && std::string(c.config) == "office-dot1x.json");
    }
    // One known row pins the format: each value is a number followed by its name in parentheses.
    const json office = json::parse(run({"apply", example("office-dot1x.json"), "--json"}).out)["changes"];
    EXPECT_NE(std::find(office.begin(), office.end(),
                        json{{"port", "eth1"},
                             {"setting", "dot1x.role"},
                             {"old", "0 (open)"},
                             {"new", "2 (authenticator)"}}),
              office.end())
        << office.dump(1);
}

// ---- faults -----------------------------------------------------------------

TEST_F(EthcfgCliTest, FaultsAreNamedAndUnfiredOnesWarned)
{
    // option is the --fail argument, written FN[#N][=VALUE]; fired is whether the run is expected
    // to reach that call.
    struct Case {
        std::string option;
        bool fired;
        std::string text; // in the text report
    };
    // The bare name is reported as #1 → -1, the first call failing with -1. #99 lies beyond the 3
    // calls of kvd_eth1x_setRole that this apply makes, so it never fires.
    const std::vector<Case> cases = {
        {"kvd_if_setVlanConfig#2=-7", true, "injected: kvd_if_setVlanConfig#2 → -7 (call "},
        {"kvd_eth1x_setRole", true, "injected: kvd_eth1x_setRole#1 → -1 (call "},
        {"kvd_eth1x_setRole#99", false,
         "warning: kvd_eth1x_setRole#99 never fired: the run made 3 calls of kvd_eth1x_setRole"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        const Result text = run({"apply", example("office-dot1x.json"), "--fail", c.option});
        EXPECT_NE(text.out.find("\n  " + c.text), std::string::npos) << text.out;
        // The "never fired" warning must appear on stderr exactly when the fault did not fire.
        EXPECT_EQ(text.err.find("never fired") != std::string::npos, !c.fired) << text.err;
        // A fired fault makes the apply fail with exit 1. An unfired one leaves a run that
        // succeeds with 0.
        EXPECT_EQ(text.code, c.fired ? 1 : 0);

        const Result doc = run({"apply", example("office-dot1x.json"), "--fail", c.option, "--json"});
        const json d = json::parse(doc.out);
        // One --fail gives exactly one entry in faults, whether it fired or not.
        ASSERT_EQ(d["faults"].size(), 1U);
        const json &f = d["faults"][0];
        EXPECT_EQ(f["fired"], c.fired);
        if (c.fired) {
            // The call it names is the faulted one in the trace.
            const int call = f["call"];
            // call counts from 1, so call - 1 indexes the trace, and a value of 0 or below must
            // not reach the index.
            ASSERT_GE(call, 1);
            const json &traced = d["trace"][static_cast<std::size_t>(call - 1)];
            // Cuts the option at '#' and then at '='. Example: "kvd_if_setVlanConfig#2=-7" becomes
            // "kvd_if_setVlanConfig" at the '#'. The '=' position, taken from the whole option,
            // lies past the shortened string, so the second substr keeps it all.
            EXPECT_EQ(traced["fn"], c.option.substr(0, c.option.find('#')).substr(0, c.option.find('=')));
            // The traced return is the injected value: -7 or -1 in these rows.
            EXPECT_EQ(traced["ret"], f["value"]);
        } else {
            // An unfired fault reports call 0.
            EXPECT_EQ(f["call"], 0);
        }
    }
}

// ---- command line -------------------------------------------------------------

TEST_F(EthcfgCliTest, HelpVersionTyposAndJsonPlaces)
{
    const std::string config = file("c.json", "{\"eth_ports\": [\n  {\"profile_id\": 1,}\n]}");
    const std::string dup = file("d.json", "{\"lldp\": {\"enable\": true, \"enable\": false}}");
    const std::string host = file("h.json", "{\"state_dir\": \"st\",\n \"ports\": [\"eth0\",]}");
    const std::string host_dup =
        file("hd.json", "{\"state_dir\": \"a\", \"state_dir\": \"b\", \"ports\": [\"eth0\"]}");
    const std::string platform = file("p.json", "{\"ports\": [\n{]}");
    const std::string good = example("office-dot1x.json");
    // in_out and in_err must each occur in their stream; an empty string is always found, because
    // find("") returns 0. not_in_out must not occur in stdout, and is checked only when it is not
    // empty.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string in_out;
        std::string in_err;
        std::string not_in_out;
    };
    // The rows cover a typo that gets the nearest subcommand or option, help that lists only the
    // subcommand's own options and exit statuses, and malformed or duplicate-key JSON in the
    // config, host and platform files, reported with line and column.
    const std::vector<Case> cases = {
        {{"--version"}, 0, "ethcfg 1.", "", ""},
        {{"aply", good}, 2, "", "unknown subcommand \"aply\"; did you mean \"apply\"?", ""},
        {{"stauts", "--host", host}, 2, "", "did you mean \"status\"?", ""},
        {{"apply", good, "--jsn"}, 2, "", "unknown option --jsn; did you mean --json?", ""},
        {{"plan", good, "--detailed-exit"}, 2, "", "did you mean --detailed-exitcode?", ""},
        // Each subcommand's help has its own options and exit statuses only.
        {{"status", "--help"}, 0, "  1  the host disagrees", "", "--fail FN"},
        {{"validate", "--help"}, 0, "  4  the files are usable", "", "--detailed-exitcode"},
        {{"apply", "--help"}, 0, "--fail FN[#N][=VALUE]", "", "  3  "},
        {{"plan", "--help"}, 0, "  3  --detailed-exitcode only", "", "Faults:"},
        {{"validate", config}, 2, "", "malformed JSON: syntax error", ""},
        {{"validate", config}, 2, "", "at line 2, column 20", ""},
        {{"validate", dup}, 2, "", "duplicate key \"enable\" in lldp", ""},
        {{"validate", good, "--platform", platform}, 2, "", "at line 2, column 2", ""},
        {{"validate", good, "--host", host},
         2,
         "",
         "unexpected ']'; expected '[', '{', or a literal at line 2, column 19",
         ""},
        {{"validate", good, "--host", host_dup},
         2,
         "",
         "duplicate key \"state_dir\" in the top-level object",
         ""},
    };
    for (const auto &c : cases) {
        // Labels each case by its first and last arguments, since the two config rows differ only
        // in what they expect.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args.back() : ""));
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
        if (!c.not_in_out.empty()) {
            EXPECT_EQ(r.out.find(c.not_in_out), std::string::npos) << r.out;
        }
        // Every case also requires that stderr never contains the phrase "Repeated map key".
        EXPECT_EQ(r.err.find("Repeated map key"), std::string::npos) << r.err;
    }
}

} // namespace
