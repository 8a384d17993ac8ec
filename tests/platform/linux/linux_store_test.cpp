// The Linux backend's store: atomic rewrites that a SIGKILL at any moment
// leaves whole (old or new), mode 0600, no symlink followed, and the
// PLATFORM.json layout read back as written.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linux_error_assert.h"
#include "private_file.h"
#include "state_dir.h"
#include "store.h"
#include "temp_dir.h"

namespace {

using namespace kvdlinux;

std::string read_text(const std::string &path)
{
    std::string out;
    EXPECT_EQ(read_small_file(path, 64u << 20, &out), 0) << path;
    return out;
}

// A store with every port's settings filled from `seed`, so that two seeds
// give stores that differ everywhere.
Store sample_store(int seed, int nports = 24)
{
    std::vector<std::string> names;
    for (int i = 0; i < nports; ++i)
        names.push_back("eth" + std::to_string(i));
    Store s = Store::defaults(names);
    s.lldp.enabled = seed % 2;
    s.lldp.interval = 10 + seed;
    s.lldp.holdtime = 100 + seed;
    s.lldp.mgmt = seed % 2;
    for (std::size_t i = 0; i < s.ports.size(); ++i) {
        PortStore &p = s.ports[i];
        p.vlan = Vlan{seed % 2, 1, 1 + seed, "1-" + std::to_string(100 + seed)};
        p.dnscache = seed % 2;
        p.lldp = 1 - seed % 2;
        p.dot1x.role = seed % 3;
        p.dot1x.nas_id = std::string(200, static_cast<char>('a' + seed % 26));
        p.dot1x.eap_password = "secret-" + std::to_string(seed) + "-" + std::to_string(i);
        p.dot1x.auth_servers[0] =
            Server{"198.18.0." + std::to_string(seed % 250), 1812, "s" + std::to_string(seed)};
    }
    return s;
}

TEST(LinuxStore, WritesPrivateFileAndReadsBackWhatItWrote)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const mode_t old_mask = umask(0);
    const Store written = sample_store(7, 4);
    ASSERT_TRUE(Succeeded(save_store(dir.path(), written)));
    umask(old_mask);

    struct stat st {};
    ASSERT_EQ(lstat(dir.file(kStoreName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(access(dir.file(std::string(kStoreName) + ".tmp").c_str(), F_OK), 0) << "temporary file left";

    const auto back = load_store(dir.path(), {"eth0", "eth1", "eth2", "eth3"});
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, written);
}

TEST(LinuxStore, UsesThePlatformJsonKeys)
{
    const std::string text = store_json(sample_store(1, 1));
    for (const char *key : {"\"lldp\"",
                            "\"enabled\"",
                            "\"interval\"",
                            "\"holdtime\"",
                            "\"mgmt\"",
                            "\"ports\"",
                            "\"name\"",
                            "\"vlan\"",
                            "\"bridge\"",
                            "\"type\"",
                            "\"untag_id\"",
                            "\"members\"",
                            "\"attached_bridge\"",
                            "\"dnscache\"",
                            "\"dot1x\"",
                            "\"role\"",
                            "\"mac_bypass\"",
                            "\"vlan_aware\"",
                            "\"profile_id\"",
                            "\"guest_vid\"",
                            "\"nas_id_type\"",
                            "\"nas_id\"",
                            "\"nas_id_delimiter\"",
                            "\"eap_identity\"",
                            "\"eap_password\"",
                            "\"auth_servers\"",
                            "\"acct_servers\"",
                            "\"addr\"",
                            "\"port\"",
                            "\"secret\""})
        EXPECT_NE(text.find(key), std::string::npos) << key;
}

TEST(LinuxStore, MissingFileGivesDefaultsAndUnsetValuesStayUnset)
{
    TempDir dir;
    auto s = load_store(dir.path(), {"eth0"});
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(*s, Store::defaults({"eth0"}));

    const std::string text = R"({"lldp": {"enabled": 1, "interval": null, "holdtime": 90, "mgmt": null},
                                 "ports": [{"name": "eth9", "dnscache": 1}, {"name": "eth0", "lldp": 1}]})";
    s = parse_store("x/platform.json", text, {"eth0", "eth1"});
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_FALSE(s->lldp.interval.has_value());
    EXPECT_EQ(s->lldp.holdtime, 90);
    ASSERT_EQ(s->ports.size(), 2u); // eth9 is no port of this host; eth1 gets defaults
    EXPECT_EQ(s->ports[0].lldp, 1);
    EXPECT_EQ(s->ports[1].name, "eth1");
}

TEST(LinuxStore, MalformedStoreFailsWithOneLineNamingTheFile)
{
    for (const char *text : {"{", "[]", R"({"bogus": 1})", R"({"lldp": {"interval": "x"}})",
                             R"({"ports": [{"name": "eth0", "vlan": {"type": 1.5}}]})",
                             R"({"ports": [{"name": "eth0"}, {"name": "eth0"}]})"}) {
        const auto parsed = parse_store("/s/platform.json", text, {"eth0"});
        EXPECT_FALSE(parsed.ok()) << text;
        const std::string &err = parsed.error().message();
        EXPECT_EQ(err.rfind("/s/platform.json: ", 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    }
}

TEST(LinuxStore, PlantedSymlinkAtTheTemporaryNameIsNotFollowed)
{
    TempDir dir;
    const std::string victim = dir.file("victim");
    ASSERT_EQ(atomic_write(dir.path(), "victim", "untouched"), 0);
    ASSERT_EQ(symlink(victim.c_str(), dir.file(std::string(kStoreName) + ".tmp").c_str()), 0);

    ASSERT_TRUE(Succeeded(save_store(dir.path(), sample_store(2, 2))));
    EXPECT_EQ(read_text(victim), "untouched");
    struct stat st {};
    EXPECT_NE(lstat(dir.file(std::string(kStoreName) + ".tmp").c_str(), &st), 0) << "the planted link stays";
    ASSERT_EQ(lstat(dir.file(kStoreName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(LinuxStore, PlantedSymlinkAtTheStoreNameIsReplacedNotFollowed)
{
    TempDir dir;
    const std::string victim = dir.file("victim");
    ASSERT_EQ(atomic_write(dir.path(), "victim", "untouched"), 0);
    ASSERT_EQ(symlink(victim.c_str(), dir.file(kStoreName).c_str()), 0);

    // A read refuses the link rather than reading through it.
    const auto loaded = load_store(dir.path(), {"eth0"});
    EXPECT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().message().find("symlink"), std::string::npos) << loaded.error().message();

    ASSERT_TRUE(Succeeded(save_store(dir.path(), sample_store(3, 1))));
    EXPECT_EQ(read_text(victim), "untouched");
    struct stat st {};
    ASSERT_EQ(lstat(dir.file(kStoreName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself was replaced";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LinuxStore, StaleTemporaryFileOfAKilledWriterIsReplaced)
{
    TempDir dir;
    ASSERT_EQ(atomic_write(dir.path(), std::string(kStoreName) + ".tmp", "half a sto"), 0);
    ASSERT_TRUE(Succeeded(save_store(dir.path(), sample_store(4, 1))));
    EXPECT_EQ(read_text(dir.file(kStoreName)), store_json(sample_store(4, 1)));
}

TEST(LinuxStore, PrivateDirectoryIsCreatedAndNarrowed)
{
    TempDir dir;
    const std::string state = dir.file("a/b/state");
    std::string err;
    ASSERT_EQ(make_private_dir(state, &err), 0) << err;
    struct stat st {};
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(chmod(state.c_str(), 0755), 0);
    ASSERT_EQ(make_private_dir(state, &err), 0) << err;
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A symlink where the directory should be is refused.
    ASSERT_EQ(symlink(state.c_str(), dir.file("link").c_str()), 0);
    EXPECT_NE(make_private_dir(dir.file("link"), &err), 0);
    EXPECT_NE(err.find(dir.file("link")), std::string::npos) << err;
}

// A parent that another user could write would let them swap the state
// directory for one of theirs; a sticky one (as /tmp) would not.
TEST(LinuxStore, PrivateDirectoryUnderAParentOthersMayWriteIsRefused)
{
    TempDir dir;
    const std::string parent = dir.file("shared");
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    const std::string state = parent + "/state";
    struct Case {
        mode_t parent_mode;
        bool accepted;
    };
    for (const Case c : {Case{0777, false}, Case{0775, false}, Case{01777, true}, Case{0755, true}}) {
        ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
        std::string err;
        const int made = make_private_dir(state, &err);
        const int checked = check_private_dir(state, &err);
        EXPECT_EQ(made == 0, c.accepted) << std::oct << c.parent_mode << ": " << err;
        EXPECT_EQ(checked == 0, c.accepted) << std::oct << c.parent_mode << ": " << err;
        if (!c.accepted) {
            EXPECT_NE(err.find("parent " + parent + " is writable by group or others"), std::string::npos)
                << err;
            EXPECT_EQ(err.rfind(state + ": ", 0), 0u) << err;
        }
    }
}

// The state directory object: what each kind of open makes or leaves, a
// symlink in its place refused by all of them, and an open that made the
// directory able to take it back.
TEST(LinuxStateDir, EachAccessMakesOnlyWhatItMayAndRefusesASymlink)
{
    TempDir dir;
    const std::string state = dir.file("state");
    struct Case {
        StateDir::Access access;
        bool opened_when_missing;
    };
    for (const Case c : {Case{StateDir::Access::Inspect, false}, Case{StateDir::Access::Existing, false},
                         Case{StateDir::Access::Create, true}}) {
        auto opened = StateDir::open(state, c.access);
        const std::string err = opened.ok() ? "" : opened.error().message();
        const auto sd = opened.ok() ? std::move(*opened) : nullptr;
        EXPECT_EQ(sd != nullptr, c.opened_when_missing) << err;
        struct stat st {};
        EXPECT_EQ(lstat(state.c_str(), &st) == 0, c.opened_when_missing);
        if (!c.opened_when_missing) {
            EXPECT_EQ(err, "") << "missing is no error for this access";
            continue;
        }
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(lstat(dir.file("state/lock").c_str(), &st), 0) << "a read-write open holds the lock";
        // Made by this open: taken back, lock file and all.
        sd->discard_if_new();
        EXPECT_NE(lstat(state.c_str(), &st), 0);
    }

    // An existing directory stays, and an inspection adds no lock file.
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    auto inspected = StateDir::open(state, StateDir::Access::Inspect);
    ASSERT_TRUE(inspected.ok() && *inspected != nullptr) << inspected.error().message();
    struct stat st {};
    EXPECT_NE(lstat(dir.file("state/lock").c_str(), &st), 0);
    auto created = StateDir::open(state, StateDir::Access::Create);
    ASSERT_TRUE(created.ok() && *created != nullptr) << created.error().message();
    (*created)->discard_if_new();
    EXPECT_EQ(lstat(state.c_str(), &st), 0) << "not made by this open: kept";

    ASSERT_EQ(symlink(state.c_str(), dir.file("link").c_str()), 0);
    for (const auto access :
         {StateDir::Access::Inspect, StateDir::Access::Existing, StateDir::Access::Create}) {
        const auto opened = StateDir::open(dir.file("link"), access);
        EXPECT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message().rfind(dir.file("link") + ": ", 0), 0u) << opened.error().message();
    }
}

// A writer process rewrites the store with two large stores in turn until
// it is killed; whatever the moment of the kill, the file holds one of the
// three stores whole (the content before, or either of the two), and a
// write that finished is never lost.
TEST(LinuxStore, KillAtAnyMomentOfAWriteLeavesOldOrNewContent)
{
    TempDir dir;
    const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (int i = 0; i < 24; ++i)
            n.push_back("eth" + std::to_string(i));
        return n;
    }();
    const Store first = sample_store(0);
    const Store a = sample_store(1);
    const Store b = sample_store(2);
    ASSERT_TRUE(Succeeded(save_store(dir.path(), first)));

    // How long one write (two fsyncs) takes on this file system.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(Succeeded(save_store(dir.path(), first)));
    const auto one_write =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    const long long span_us = std::max<long long>(1000, one_write.count());

    int seen_first = 0;
    int seen_new = 0;
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(Succeeded(save_store(dir.path(), first)));
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(done[0]);
            // As the commit writes: through the locked state directory.
            auto opened = StateDir::open(dir.path(), StateDir::Access::Create);
            const auto state = opened.ok() ? std::move(*opened) : nullptr;
            if (!state)
                _exit(2);
            for (int n = 0;; ++n) {
                (void)save_store(state->fd(), state->path(), n % 2 == 0 ? a : b);
                (void)!write(done[1], "x", 1); // one byte per finished write
            }
        }
        close(done[1]);
        // Kill points: during the first, second or third write of the
        // writer, at a different moment of it each round.
        const int finished = round % 3;
        for (int k = 0; k < finished; ++k) {
            char c = 0;
            ASSERT_EQ(read(done[0], &c, 1), 1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(span_us * ((round * 17) % kRounds) / kRounds));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(done[0]);
        ASSERT_TRUE(WIFSIGNALED(status));

        const auto left = load_store(dir.path(), names);
        ASSERT_TRUE(left.ok()) << "round " << round << ": " << left.error().message();
        const bool whole = *left == first || *left == a || *left == b;
        ASSERT_TRUE(whole) << "round " << round << ": the store is a mix";
        (*left == first ? seen_first : seen_new)++;
        if (finished > 0) {
            EXPECT_NE(*left, first) << "round " << round << ": a finished write was lost";
        }
        struct stat st {};
        ASSERT_EQ(stat(dir.file(kStoreName).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_GT(seen_new, 0);
    RecordProperty("kills_before_first_rename", seen_first);
    // The next writer copes with whatever temporary file the last kill left.
    ASSERT_TRUE(Succeeded(save_store(dir.path(), first)));
    EXPECT_EQ(*load_store(dir.path(), names), first);
}

// The daemons' files of the state directory go through the descriptor the
// host holds: they land in the directory that was checked, whatever its
// path names by the time of the write.
class StateDirFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path().empty());
        state_ = tmp_.file("state");
        std::string err;
        fd_ = open_private_dir(state_, true, &err);
        ASSERT_GE(fd_, 0) << err;
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            (void)close(fd_);
    }
    static mode_t mode_of(const std::string &path)
    {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st.st_mode;
    }

    TempDir tmp_;
    std::string state_;
    int fd_ = -1;
};

TEST_F(StateDirFiles, WriteLandsInTheOpenDirectoryAfterItsPathWasRenamed)
{
    const std::string moved = tmp_.file("moved");
    ASSERT_EQ(rename(state_.c_str(), moved.c_str()), 0);
    // Someone else's directory now at the old path.
    ASSERT_EQ(mkdir(state_.c_str(), 0700), 0);

    const std::string conf = state_ + "/hostapd-eth0.conf";
    ASSERT_EQ(kvdlinux::write_dir_file(fd_, state_, conf, "interface=eth0\n"), "");
    std::string why;
    ASSERT_EQ(write_file_at(fd_, state_, "nft.applied", "table\n", &why, Sync::kReplaceOnly), 0) << why;

    EXPECT_EQ(read_text(moved + "/hostapd-eth0.conf"), "interface=eth0\n");
    EXPECT_EQ(read_text(moved + "/nft.applied"), "table\n");
    EXPECT_EQ(mode_of(moved + "/hostapd-eth0.conf") & 07777, 0600u);
    EXPECT_EQ(mode_of(moved + "/nft.applied") & 07777, 0600u);
    EXPECT_NE(access(conf.c_str(), F_OK), 0) << "nothing written at the path's new directory";
    EXPECT_NE(access((state_ + "/nft.applied").c_str(), F_OK), 0);

    std::string back;
    EXPECT_TRUE(kvdlinux::read_dir_file(fd_, state_, conf, back));
    EXPECT_EQ(back, "interface=eth0\n");
    kvdlinux::remove_dir_file(fd_, state_, conf);
    EXPECT_NE(access((moved + "/hostapd-eth0.conf").c_str(), F_OK), 0);
}

// Without the directory's descriptor nothing is reached by its path: not
// read, not written, not removed.
TEST_F(StateDirFiles, WithoutTheDescriptorNothingIsReachedByPath)
{
    const std::string conf = state_ + "/hostapd-eth0.conf";
    ASSERT_EQ(atomic_write(state_, "hostapd-eth0.conf", "planted\n"), 0);
    std::string back;
    EXPECT_FALSE(kvdlinux::read_dir_file(-1, state_, conf, back));
    EXPECT_NE(kvdlinux::write_dir_file(-1, state_, conf, "interface=eth0\n"), "");
    kvdlinux::remove_dir_file(-1, state_, conf);
    EXPECT_EQ(read_text(conf), "planted\n");
}

// Only a file of the directory itself: no name that leads out of it.
class StateDirFileNames : public StateDirFiles, public ::testing::WithParamInterface<std::string> {};

TEST_P(StateDirFileNames, ANameLeadingOutOfTheDirectoryIsRefused)
{
    ASSERT_EQ(mkdir((state_ + "/sub").c_str(), 0700), 0);
    const std::string name = GetParam();
    std::string why;
    EXPECT_EQ(write_file_at(fd_, state_, name, "x", &why), EINVAL) << name;
    EXPECT_NE(why.find("not a file name"), std::string::npos) << why;
    EXPECT_EQ(remove_file_at(fd_, name), EINVAL) << name;
    std::string back;
    EXPECT_FALSE(kvdlinux::read_small_file_at(fd_, name, back)) << name;

    // Named by path, one outside the directory is refused the same way.
    const std::string outside = tmp_.file("outside.conf");
    EXPECT_NE(kvdlinux::write_dir_file(fd_, state_, outside, "x"), "");
    EXPECT_NE(access(outside.c_str(), F_OK), 0);
    EXPECT_NE(access((state_ + "/sub/f").c_str(), F_OK), 0);
    EXPECT_NE(access(tmp_.file("f").c_str(), F_OK), 0);
    EXPECT_NE(access(tmp_.file("x").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Leaves, StateDirFileNames,
                         ::testing::Values("", ".", "..", "sub/f", "../f", "/tmp/x"));

TEST_F(StateDirFiles, ASymlinkAtTheNameIsNeitherFollowedNorRead)
{
    const std::string victim = tmp_.file("victim");
    ASSERT_EQ(atomic_write(tmp_.path(), "victim", "untouched"), 0);
    const std::string conf = state_ + "/radsecproxy.conf";
    ASSERT_EQ(symlink(victim.c_str(), conf.c_str()), 0);

    // Read through it: refused.
    std::string back;
    EXPECT_FALSE(kvdlinux::read_dir_file(fd_, state_, conf, back));
    // Written: the link itself is replaced by a private regular file.
    ASSERT_EQ(kvdlinux::write_dir_file(fd_, state_, conf, "secret\n"), "");
    EXPECT_EQ(read_text(victim), "untouched");
    EXPECT_TRUE(S_ISREG(mode_of(conf)));
    EXPECT_EQ(mode_of(conf) & 07777, 0600u);
    EXPECT_EQ(read_text(conf), "secret\n");

    // Removed: the link goes, not what it points to.
    ASSERT_EQ(unlink(conf.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), conf.c_str()), 0);
    kvdlinux::remove_dir_file(fd_, state_, conf);
    EXPECT_NE(access(conf.c_str(), F_OK), 0);
    EXPECT_EQ(read_text(victim), "untouched");
}

} // namespace
