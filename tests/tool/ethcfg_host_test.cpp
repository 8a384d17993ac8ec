// ethcfg --host end to end: the built tool on a Linux host that is a
// network namespace of the test's own (unshare; veth ports made with
// libnl), for what the command line promises: hosts that cannot be opened,
// the report and the --json document for a host, faults injected by the
// tool itself, options that exclude each other, down. What peers see on
// the wire is tested in tests/netns/.
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/link/veth.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_to_files.h"

namespace {

namespace fs = std::filesystem;
// Keys in the document's order.
using json = nlohmann::ordered_json;

using Result = ethtest::RunResult;

using ethtest::slurp;

std::size_t lines(const std::string &text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Port 0 on the access point's own bridge, up; port 1 the same but down.
constexpr const char *kConfig = R"({
  "eth_ports": [{"profile_id": 10, "state": 1}, {"profile_id": 10, "state": 0}],
  "eth_profiles": [{"id": 10, "type": 1, "untag_id": 1, "vlan_members": "1-4094", "access_network_type": 0}]
})";

class EthcfgHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ETHCFG_HOST_BACKEND)
            GTEST_SKIP() << "built without the Linux platform backend";
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to create a network namespace";
        // A fresh namespace per test; it goes when the last process in it
        // does (the daemons are stopped in TearDown).
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot create a network namespace: " << std::strerror(errno);
        std::string tmpl = (fs::temp_directory_path() / "ethcfg-host-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // lldpd and dnsmasq drop to their own users and must reach their files.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        for (int i = 0; i < 2; ++i)
            add_veth("eth" + std::to_string(i), "peer" + std::to_string(i));
        host = write("host.json", R"({"state_dir": ")" + (dir / "state").string() +
                                      R"(", "ports": ["eth0", "eth1"], "bridges": {"0": "br-lan"},
                                         "base_mac": "02:00:5e:10:00:01"})");
        config = write("config.json", kConfig);
    }

    void TearDown() override
    {
        if (dir.empty())
            return;
        if (fs::exists(dir / "state"))
            (void)run({"down", "--host", host});
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A veth pair, the port's end up.
    static void add_veth(const std::string &name, const std::string &peer)
    {
        nl_sock *sk = nl_socket_alloc();
        ASSERT_NE(sk, nullptr);
        ASSERT_EQ(nl_connect(sk, NETLINK_ROUTE), 0);
        ASSERT_EQ(rtnl_link_veth_add(sk, name.c_str(), peer.c_str(), getpid()), 0) << name;
        rtnl_link *link = nullptr;
        ASSERT_EQ(rtnl_link_get_kernel(sk, 0, name.c_str(), &link), 0) << name;
        rtnl_link *up = rtnl_link_alloc();
        rtnl_link_set_flags(up, IFF_UP);
        EXPECT_EQ(rtnl_link_change(sk, link, up, 0), 0) << name;
        rtnl_link_put(up);
        rtnl_link_put(link);
        nl_socket_free(sk);
    }

    // The kernel's administrative state of a link, or -1 when it is missing.
    static int link_up(const std::string &name)
    {
        nl_sock *sk = nl_socket_alloc();
        if (sk == nullptr || nl_connect(sk, NETLINK_ROUTE) != 0) {
            nl_socket_free(sk);
            return -1;
        }
        rtnl_link *link = nullptr;
        int up = -1;
        if (rtnl_link_get_kernel(sk, 0, name.c_str(), &link) == 0) {
            up = (rtnl_link_get_flags(link) & IFF_UP) != 0 ? 1 : 0;
            rtnl_link_put(link);
        }
        nl_socket_free(sk);
        return up;
    }

    std::string write(const std::string &name, const std::string &text) const
    {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }

    Result run(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{ETHCFG_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = ethtest::run_captured(argv, dir);
        EXPECT_NE(r.code, -1) << "cannot start " << ETHCFG_PATH;
        return r;
    }

    json apply_json(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args{"apply", config, "--host", host, "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = run(args);
        EXPECT_TRUE(r.code == 0 || r.code == 1) << r.err;
        return json::parse(r.out, nullptr, false);
    }

    fs::path dir;
    std::string host;
    std::string config;
};

// A host that cannot be opened: exit 2, one line on stderr naming the
// file, nothing on stdout, nothing created, for apply and plan alike. A
// plan says what the apply would meet, so a state directory that cannot
// be made fails it too.
TEST_F(EthcfgHostTest, AHostThatCannotBeOpenedExitsTwoNamingTheFile)
{
    const std::string blocker = write("not-a-folder", "x");
    struct Case {
        const char *what;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"missing file", (dir / "missing.json").string()},
        {"malformed",
         write("malformed.json", R"({"state_dir": ")" + (dir / "s1").string() + R"(", "ports": [)")},
        {"missing port", write("no-port.json", R"({"state_dir": ")" + (dir / "s2").string() +
                                                   R"(", "ports": ["eth0", "eth9"]})")},
        {"state directory not creatable",
         write("no-dir.json", R"({"state_dir": ")" + blocker + R"(/state", "ports": ["eth0"]})")},
    };
    for (const Case &c : cases) {
        for (const char *command : {"apply", "plan"}) {
            SCOPED_TRACE(std::string(command) + ", " + c.what);
            const Result r = run({command, config, "--host", c.file});
            EXPECT_EQ(r.code, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(lines(r.err), 1U) << r.err;
            EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "s1"));
    EXPECT_FALSE(fs::exists(dir / "s2"));
    EXPECT_EQ(link_up("br-lan"), -1); // no bridge was made
}

TEST_F(EthcfgHostTest, HostExcludesThePlatformFileOptions)
{
    const std::string platform = write("platform.json", "{}");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"apply", config, "--host", host, "--platform", platform},
          std::vector<std::string>{"apply", config, "--host", host, "--write-platform",
                                   (dir / "o.json").string()},
          std::vector<std::string>{"plan", config, "--host", host, "--platform", platform},
          std::vector<std::string>{"down"}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const Result r = run(args);
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_FALSE(fs::exists(dir / "state"));
    }
}

// The report names the host, shows the commit, the changes read back from
// the kernel, and a second apply reports nothing changed and no write.
TEST_F(EthcfgHostTest, ApplyReportsTheHostAndASecondApplyChangesNothing)
{
    const Result plan = run({"plan", config, "--host", host});
    EXPECT_EQ(plan.code, 0) << plan.err;
    EXPECT_EQ(plan.out.rfind("Plan for " + config + " on the host of " + host + " (nothing is written)\n", 0),
              0U)
        << plan.out;
    EXPECT_FALSE(fs::exists(dir / "state")); // a plan only reads

    const Result first = run({"apply", config, "--host", host});
    EXPECT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_EQ(first.out.rfind("Applied " + config + " to the host of " + host + "\n", 0), 0U) << first.out;
    EXPECT_NE(first.out.find("  commit         done\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("  eth1  state"), std::string::npos) << first.out;
    EXPECT_EQ(link_up("eth0"), 1);
    EXPECT_EQ(link_up("eth1"), 0);

    const json doc = apply_json();
    ASSERT_FALSE(doc.is_discarded());
    std::vector<std::string> keys;
    for (const auto &item : doc.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "changed", "restart_flags", "log", "trace", "changes",
                                              "faults", "platform", "commit_error", "notices", "actions"}));
    EXPECT_EQ(doc["status"], 0);
    EXPECT_EQ(doc["changed"], 0);
    EXPECT_TRUE(doc["commit_error"].is_null());
    EXPECT_TRUE(doc["notices"].is_array());
    EXPECT_EQ(doc["actions"], nlohmann::json::array()); // nothing done to the host
    // The platform, read back: the host's ports and the kernel's link states.
    ASSERT_EQ(doc["platform"]["ports"].size(), 2U);
    EXPECT_EQ(doc["platform"]["ports"][0]["name"], "eth0");
    EXPECT_EQ(doc["platform"]["ports"][0]["state"], 1);
    EXPECT_EQ(doc["platform"]["ports"][1]["state"], 0);
    EXPECT_EQ(doc["platform"]["base_mac"], "02:00:5e:10:00:01");
    ASSERT_FALSE(doc["trace"].empty());
    for (const auto &call : doc["trace"]) {
        const std::string fn = call["fn"];
        // The plug-in's unconditional LLDP turn-off is the only write.
        if (fn.find("_set") != std::string::npos || fn.find("_pset") != std::string::npos) {
            EXPECT_EQ(call.dump(), R"({"fn":"kvd_lldpd_setEnable","args":[0],"ret":0})");
        }
    }
}

// --fail reaches the host through the tool's own functions: the faulted
// call changes nothing on the host and shows with its value in the trace.
TEST_F(EthcfgHostTest, FaultsAreInjectedByTheToolOnAHost)
{
    const json doc = apply_json({"--fail", "kvd_eth_setPortState=-7", "--trace"});
    ASSERT_FALSE(doc.is_discarded());
    std::vector<std::string> sets;
    for (const auto &call : doc["trace"])
        if (call["fn"] == "kvd_eth_setPortState")
            sets.push_back(call.dump());
    // Port 0 is up already; port 1's turn-off is the call that fails, and
    // ends the run.
    EXPECT_EQ(sets, (std::vector<std::string>{R"({"fn":"kvd_eth_setPortState","args":[1,0],"ret":-7})"}));
    EXPECT_EQ(doc["status"], -2);
    EXPECT_EQ(link_up("eth0"), 1);
    EXPECT_EQ(link_up("eth1"), 1); // the faulted call did not reach the kernel
    EXPECT_EQ(doc["platform"]["ports"][1]["state"], 1);
}

TEST_F(EthcfgHostTest, DownStopsWhatTheHostStartedAndKeepsTheStore)
{
    ASSERT_EQ(run({"apply", config, "--host", host}).code, 0);
    ASSERT_TRUE(fs::exists(dir / "state" / "platform.json"));
    const Result r = run({"down", "--host", host});
    EXPECT_EQ(r.code, 0) << r.err;
    // It says what it stopped: the DNS cache of the bridged ports.
    EXPECT_EQ(r.out.rfind("Down on the host of " + host + ": 1\n  dnsmasq stopped (pid ", 0), 0U) << r.out;
    EXPECT_TRUE(fs::exists(dir / "state" / "platform.json"));
    EXPECT_EQ(link_up("eth0"), 1); // interfaces stay
    const Result again = run({"down", "--host", host});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out.rfind("Nothing was running on the host of " + host + ":", 0), 0U) << again.out;
}

} // namespace
