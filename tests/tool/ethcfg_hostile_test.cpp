// The built ethcfg on hostile files: truncated, deeply nested, huge and
// binary garbage. Each is refused with exit status 2 and a one-line message
// that names the file, within a bound on time and on peak memory, and
// nothing is run or written.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "config_schema.pb.h"
#include "run_to_files.h"

namespace {

namespace fs = std::filesystem;
namespace pb = google::protobuf;

// What the tool reads at most, and how deep arrays and objects may nest.
constexpr std::size_t kMaxFileBytes = std::size_t{2} << 20;
constexpr int kMaxDepth = 32;

// Far more than any bound above, and far less than what a tool without the
// bounds needs for it.
constexpr std::size_t kHugeBytes = std::size_t{48} << 20;
constexpr int kDeep = 100000;

// Bounds of a run that refuses its input: far below what reading a huge
// file whole or parsing deep nesting takes. Sanitizers slow a run down and
// add memory of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 4;
constexpr long kMemoryBoundMegabytes = 128;
constexpr long kDenseMemoryBoundMegabytes = 1536;
#else
constexpr int kSlowdown = 1;
constexpr long kMemoryBoundMegabytes = 64;
constexpr long kDenseMemoryBoundMegabytes = 512;
#endif
constexpr std::chrono::seconds kTimeBound{5 * kSlowdown};
// Bounds of a run on the densest JSON within the size limit.
constexpr std::chrono::seconds kDenseTimeBound{15 * kSlowdown};
// A run that goes on longer or grows larger is killed, and fails its check.
constexpr std::chrono::seconds kKillAfter{60 * kSlowdown};
constexpr long kKillAboveMegabytes = 2 * kDenseMemoryBoundMegabytes;

struct Outcome {
    int code = -1;
    bool killed = false; // ran too long or grew too large
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
    long max_rss_megabytes = 0;
};

std::string slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void spit(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::string repeat(const std::string &s, std::size_t n)
{
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

std::string random_bytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char &c : out)
        c = static_cast<char>(gen() & 0xFFU);
    return out;
}

std::string example(const std::string &name) { return slurp(std::string(ETHCFG_EXAMPLES) + "/" + name); }

// The example without its trailing white space: every proper prefix of it
// is an unfinished JSON text.
std::string trimmed_example()
{
    std::string text = example("office-dot1x.json");
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return text;
}

std::string binary_example()
{
    ethcfg::schema::EthConfig msg;
    EXPECT_TRUE(pb::util::JsonStringToMessage(example("office-dot1x.json"), &msg).ok());
    std::string bytes;
    EXPECT_TRUE(msg.SerializeToString(&bytes));
    return bytes;
}

class EthcfgHostileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "ethcfg-hostile-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path file(const std::string &name, const std::string &text) const
    {
        spit(dir / name, text);
        return dir / name;
    }

    // head, then piece n times, then tail, written piece by piece.
    fs::path big_file(const std::string &name, const std::string &head, const std::string &piece,
                      std::size_t n, const std::string &tail) const
    {
        std::ofstream out(dir / name, std::ios::binary);
        out << head;
        const std::string block =
            repeat(piece, std::max<std::size_t>(1, (std::size_t{1} << 16) / piece.size()));
        const std::size_t per_block = block.size() / piece.size();
        for (std::size_t done = 0; done < n;) {
            const std::size_t k = std::min(per_block, n - done);
            out.write(block.data(), static_cast<std::streamsize>(k * piece.size()));
            done += k;
        }
        out << tail;
        return dir / name;
    }

    // Runs ethcfg with its output in files, through measured_run: the wall
    // time, the peak resident memory, and a kill when it runs too long or
    // grows too large.
    Outcome run(const std::vector<std::string> &args) const
    {
        const fs::path out = dir / "stdout.txt";
        const fs::path err = dir / "stderr.txt";
        const fs::path report = dir / "report.txt";
        std::vector<std::string> argv_text{MEASURED_RUN_PATH, report.string(),
                                           std::to_string(kKillAfter.count()),
                                           std::to_string(kKillAboveMegabytes), ETHCFG_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        Outcome r;
        const int status = ethtest::run_to_files(argv_text, out, err);
        EXPECT_NE(status, -1) << "cannot start " << MEASURED_RUN_PATH;
        if (status == -1)
            return r;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "measured_run failed: " << status;

        long milliseconds = 0;
        long kilobytes = 0;
        std::ifstream(report) >> r.code >> milliseconds >> kilobytes >> r.killed;
        r.elapsed = std::chrono::milliseconds(milliseconds);
        r.max_rss_megabytes = kilobytes / 1024;
        r.out = slurp(out);
        r.err = slurp(err);
        fs::remove(out);
        fs::remove(err);
        fs::remove(report);
        return r;
    }

    // apply CONFIG [--platform PLATFORM]: exit 2, one line on stderr that
    // names the file and holds expected, nothing on stdout, no platform
    // file written, all within the bounds.
    void expect_refused(const fs::path &config, const std::string &expected,
                        const fs::path &platform = fs::path()) const
    {
        const fs::path written = dir / "after.json";
        std::vector<std::string> args{"apply", config.string(), "--write-platform", written.string()};
        if (!platform.empty())
            args.insert(args.end(), {"--platform", platform.string()});
        const Outcome r = run(args);
        const fs::path named = platform.empty() ? config : platform;

        EXPECT_FALSE(r.killed) << "killed after " << r.elapsed.count() << " ms";
        EXPECT_EQ(r.code, 2) << r.err.substr(0, 300);
        EXPECT_EQ(r.err.rfind("ethcfg: " + named.string() + ": ", 0), 0U) << r.err.substr(0, 300);
        EXPECT_NE(r.err.find(expected), std::string::npos) << r.err.substr(0, 300);
        // One short line: no parser log, no echo of a huge input.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err.substr(0, 300);
        EXPECT_LT(r.err.size(), 300U) << r.err.substr(0, 300);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(written));
        EXPECT_LT(r.elapsed, kTimeBound) << r.elapsed.count() << " ms";
        EXPECT_LT(r.max_rss_megabytes, kMemoryBoundMegabytes) << "peak resident memory in MiB";
    }

    fs::path dir;
};

// ---- truncated ----------------------------------------------------------------

TEST_F(EthcfgHostileTest, TruncatedJsonIsMalformed)
{
    const std::string text = trimmed_example();
    ASSERT_GT(text.size(), 100U);
    for (const std::size_t cut :
         {std::size_t{1}, text.size() / 4, text.size() / 2, text.size() * 3 / 4, text.size() - 1}) {
        SCOPED_TRACE(cut);
        expect_refused(file("cut.json", text.substr(0, cut)), "malformed JSON: ");
    }
    // Cut inside an escape, and inside a character of two bytes.
    expect_refused(file("escape.json", "{\"eth_profiles\": [{\"vlan_members\": \"\\u00"), "malformed JSON: ");
    expect_refused(file("utf8.json", "{\"eth_profiles\": [{\"vlan_members\": \"\xC3"), "malformed JSON: ");
}

TEST_F(EthcfgHostileTest, TruncatedBinaryIsInvalid)
{
    const std::string bytes = binary_example();
    ASSERT_GT(bytes.size(), 10U);
    // Without its last byte the last field is unfinished, whatever it is.
    expect_refused(file("cut.pb", bytes.substr(0, bytes.size() - 1)), "not a valid binary configuration");
}

TEST_F(EthcfgHostileTest, EmptyFilesAndDirectories)
{
    expect_refused(file("empty.json", ""), "malformed JSON: the file is empty");
    expect_refused(file("blank.json", " \n\t\n"), "malformed JSON: the file is empty");
    fs::create_directory(dir / "folder.json");
    expect_refused(dir / "folder.json", "cannot read the file: Is a directory");

    // The binary encoding of an empty configuration is no bytes at all.
    const Outcome r = run({"validate", file("empty.pb", "").string()});
    EXPECT_EQ(r.code, 0) << r.err;
}

// ---- deeply nested ------------------------------------------------------------

TEST_F(EthcfgHostileTest, DeepNestingIsRefusedBeforeParsing)
{
    const std::string arrays = "{\"eth_ports\": " + repeat("[", kDeep) + repeat("]", kDeep) + "}";
    // '{' is level 1 and the first '[' (column 15) level 2.
    const std::string column = std::to_string(15 + kMaxDepth - 1);
    expect_refused(file("arrays.json", arrays),
                   "malformed JSON: arrays and objects nested more than 32 levels deep at line 1, column " +
                       column);

    const std::string objects = "{\"lldp\": " + repeat("{\"a\": ", kDeep) + "1" + repeat("}", kDeep) + "}";
    expect_refused(file("objects.json", objects), "nested more than 32 levels deep at line 1, column ");

    // Unfinished, and the nesting starts on a later line.
    expect_refused(file("open.json", "{\n\n  \"eth_profiles\": " + repeat("[", kDeep)),
                   "nested more than 32 levels deep at line 3, column ");

    // In the platform file, where some keys take any JSON value.
    const std::string platform = "{\"wan_detect_mode\": " + repeat("[", kDeep) + repeat("]", kDeep) + "}";
    expect_refused(file("config.json", "{}"), "nested more than 32 levels deep",
                   file("platform.json", platform));
}

TEST_F(EthcfgHostileTest, BracketsInStringsAndShallowNestingAreNotRefused)
{
    // Brackets in a string are text: the file is usable, and the text is
    // then judged as the member list it is not.
    const std::string in_string = "{\"eth_profiles\": [{\"vlan_members\": \"" + repeat("[{", kDeep) + "\"}]}";
    const Outcome text = run({"validate", file("text.json", in_string).string()});
    EXPECT_EQ(text.code, 4) << text.err.substr(0, 300);
    EXPECT_NE(text.out.find("eth_profiles[0].vlan_members: \"[{[{"), std::string::npos)
        << text.out.substr(0, 300);

    // The deepest nesting allowed reaches the schema check.
    const std::string shallow =
        "{\"eth_ports\": " + repeat("[", kMaxDepth - 1) + repeat("]", kMaxDepth - 1) + "}";
    expect_refused(file("shallow.json", shallow),
                   "wrong type at eth_ports[0]: expected an object, got a list");
}

TEST_F(EthcfgHostileTest, DeepBinaryNestingIsInvalid)
{
    // Groups of an unknown field 20, each opened inside the one before.
    expect_refused(file("groups.pb", repeat("\xA3\x01", kDeep)), "not a valid binary configuration");
}

// ---- huge ---------------------------------------------------------------------

TEST_F(EthcfgHostileTest, HugeFilesAreRefusedUnread)
{
    const std::string expected = "the file is larger than 2 MiB, the most ethcfg reads";
    expect_refused(
        big_file("long-text.json", "{\"eth_profiles\": [{\"vlan_members\": \"", "7", kHugeBytes, "\"}]}"),
        expected);
    fs::remove(dir / "long-text.json");

    const std::string entry = "{\"state\": 1}, ";
    expect_refused(big_file("many-ports.json", "{\"eth_ports\": [", entry, kHugeBytes / entry.size(), "{}]}"),
                   expected);
    fs::remove(dir / "many-ports.json");

    expect_refused(big_file("huge.pb", "", std::string(1, '\0'), kHugeBytes, ""), expected);
    fs::remove(dir / "huge.pb");

    // A file that never ends.
    fs::create_symlink("/dev/zero", dir / "endless.json");
    expect_refused(dir / "endless.json", expected);

    expect_refused(file("config.json", "{}"), expected,
                   big_file("platform.json", "{\"ports\": [", "{}, ", kHugeBytes / 4, "{}]}"));
}

TEST_F(EthcfgHostileTest, SizeLimitIsExact)
{
    std::string text = "{}";
    text.resize(kMaxFileBytes, ' ');
    const Outcome fits = run({"validate", file("fits.json", text).string()});
    EXPECT_EQ(fits.code, 0) << fits.err;

    text += ' ';
    expect_refused(file("over.json", text), "the file is larger than 2 MiB");
}

// The densest files within the size limit take bounded time and memory too.
TEST_F(EthcfgHostileTest, DenseFilesWithinTheLimitStayBounded)
{
    const auto check = [this](const std::string &what, const std::vector<std::string> &args, int code) {
        SCOPED_TRACE(what);
        const Outcome r = run(args);
        EXPECT_FALSE(r.killed) << "killed after " << r.elapsed.count() << " ms";
        EXPECT_EQ(r.code, code) << r.err.substr(0, 300);
        EXPECT_LT(r.elapsed, kDenseTimeBound) << r.elapsed.count() << " ms";
        EXPECT_LT(r.max_rss_megabytes, kDenseMemoryBoundMegabytes) << "peak resident memory in MiB";
    };
    const std::string close = "{\"eth_ports\": [" + repeat("{}, ", (kMaxFileBytes - 32) / 4) + "{}]}";
    ASSERT_LE(close.size(), kMaxFileBytes);
    // Usable, but no entry names a profile and most have no port: exit 4.
    check("empty ports", {"validate", file("ports.json", close).string()}, 4);

    const std::string deep = repeat("[", kMaxDepth - 3) + repeat("]", kMaxDepth - 3) + ", ";
    const std::string nested =
        "{\"wan_detect_mode\": [" + repeat(deep, (kMaxFileBytes - 32) / deep.size()) + "1]}";
    ASSERT_LE(nested.size(), kMaxFileBytes);
    // Any JSON value is read for these keys; the converter then refuses a list.
    check("nested values",
          {"validate", file("config.json", "{}").string(), "--platform",
           file("platform.json", nested).string()},
          2);
}

// ---- binary garbage -----------------------------------------------------------

TEST_F(EthcfgHostileTest, BinaryGarbageIsRefused)
{
    const std::string garbage = random_bytes(std::size_t{1} << 20, 7);
    expect_refused(file("garbage.json", garbage), "malformed JSON: ");
    expect_refused(file("garbage.pb", garbage), "not a valid binary configuration");
    expect_refused(file("config.json", "{}"), "malformed JSON: ", file("garbage-platform.json", garbage));
    // A JSON text that starts well and turns into garbage.
    expect_refused(file("tail.json", "{\"eth_ports\": [[[[" + garbage), "malformed JSON: ");
}

TEST_F(EthcfgHostileTest, InputQuotedInMessagesIsPrintableAndShort)
{
    expect_refused(file("control.json", std::string("{\"a\\u0000b\\u001b[31m\": 1}")),
                   "unknown key \"a\\x00b\\x1B[31m\"");
    expect_refused(file("raw.json", std::string("{\"a\x7F"
                                                "b\": 1}",
                                                10)),
                   "unknown key \"a\\x7Fb\"");
    const std::string key(1 << 20, 'k');
    expect_refused(file("long-key.json", "{\"" + key + "\": 1}"),
                   "unknown key \"" + key.substr(0, 64) + "...\"");
    // Cut at a character boundary, never inside a character of two bytes.
    const std::string accents = repeat("\xC3\xA9", 1000);
    expect_refused(file("accents.json", "{\"" + accents + "\": 1}"),
                   "unknown key \"" + accents.substr(0, 64) + "...\"");
    expect_refused(file("shifted.json", "{\"a" + accents + "\": 1}"),
                   "unknown key \"a" + accents.substr(0, 62) + "...\"");
}

TEST_F(EthcfgHostileTest, BinaryFieldsTheSchemaDoesNotHoldAreRefused)
{
    // eth_profiles[0].vlan_members with bytes that are not UTF-8: the
    // reason comes from libprotobuf's log, in the one message line.
    expect_refused(file("not-utf8.pb", std::string("\x2A\x04\x2A\x02\xFF\xFE", 6)),
                   "not a valid binary configuration: String field 'ethcfg.schema.EthProfile.vlan_members' "
                   "contains invalid UTF-8 data");
    // Field 20 is not in the schema, nor is field 99 of a profile.
    expect_refused(file("unknown.pb", std::string("\xA0\x01\x05", 3)),
                   "not a valid binary configuration: unknown field number 20");
    expect_refused(file("unknown-inner.pb", std::string("\x2A\x00\x2A\x03\x98\x06\x01", 7)),
                   "not a valid binary configuration: unknown field number 99 in eth_profiles[1]");
    // JSON in a file named as binary.
    expect_refused(file("text.pb", "  {\"lldp\": {}}"),
                   "not a valid binary configuration (it looks like JSON, which is read from files not named "
                   "*.pb or *.binpb)");
}

// The record's strings end at their first NUL: a string holding one would
// lose its tail without a word, so the file is refused, naming the key.
TEST_F(EthcfgHostileTest, NulCharactersInStringsAreRefused)
{
    const std::string why = "a NUL character (\\u0000), which no string of the record can hold";
    const std::string nas_id = "{\"eth_profiles\": [{\"id\": 1, \"user_defined_nas_id\": \"café\\u0000x\"}]}";
    expect_refused(file("nul.json", nas_id), "wrong value at eth_profiles[0].user_defined_nas_id: " + why);
    expect_refused(file("config.json", "{}"), "wrong value at ports[1].dot1x.nas_id: " + why,
                   file("platform.json", "{\"ports\": [{}, {\"dot1x\": {\"nas_id\": \"a\\u0000\"}}]}"));

    ethcfg::schema::EthConfig msg;
    msg.add_eth_profiles()->set_id(1);
    msg.add_eth_profiles()->set_user_defined_nas_id(std::string("caf\xC3\xA9\0x", 7));
    std::string bytes;
    ASSERT_TRUE(msg.SerializeToString(&bytes));
    expect_refused(file("nul.pb", bytes),
                   "wrong value at eth_profiles[1].user_defined_nas_id: a NUL character, which no string of "
                   "the record can hold");

    // The same text without the NUL is a valid configuration.
    const Outcome r = run({"validate", file("accent.json", "{\"eth_profiles\": [{\"user_defined_nas_id\": "
                                                           "\"café x\"}]}")
                                           .string()});
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
