// The host agent: the sub-configuration service, log texts, logging and
// the plug-in loader.
#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apcfg_agent.h"
#include "apcfg_host.h"
#include "eth_harness.h"

namespace {

using Lines = std::vector<std::string>;
using agent::Level;
using agent::LogLine;
using LogLines = std::vector<LogLine>;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// ---- sub-configuration service ----------------------------------------------

// Each handler context records "<name>(<value>)" into a shared journal and
// returns its preset result.
struct Recorder {
    // journal is shared by all recorders in a test, so a single list shows the order in which
    // handlers ran.
    std::vector<std::string> *journal;
    std::string name;
    bool string_value; // value_ref is a string (kind 2) or a flag byte (kind 1)
    int result = 0;
};

// Writes name(value) to the journal. A null value_ref gives "null"; otherwise string_value chooses
// whether the value is read as a C string or an int32. For example, name "b" with 20 gives
// "b(20)".
int record(const void *value_ref, void *ctx)
{
    auto *r = static_cast<Recorder *>(ctx);
    std::string value = "null";
    if (value_ref)
        value = r->string_value ? static_cast<const char *>(value_ref)
                                : std::to_string(*static_cast<const int32_t *>(value_ref));
    r->journal->push_back(r->name + "(" + value + ")");
    return r->result;
}

// Records only whether a value arrived, as name.h2(set) or name.h2(null).
int second_handler(const void *value_ref, void *ctx)
{
    auto *r = static_cast<Recorder *>(ctx);
    r->journal->push_back(r->name + ".h2(" + (value_ref ? "set" : "null") + ")");
    return r->result;
}

// The name points into ctx, so the Recorder must outlive the descriptor. A flagged descriptor gets
// separate pointers for the presence byte and the value.
SubCfgDesc flagged(const uint8_t *has, const int32_t *value, Recorder *ctx)
{
    return SubCfgDesc{SUB_CFG_KIND_FLAGGED, has, value, ctx->name.c_str(), record, nullptr, ctx};
}

// The string is passed as both the presence pointer and the value pointer, so a null string counts
// as absent.
SubCfgDesc string_field(const char *s, Recorder *ctx, bool with_h2)
{
    return SubCfgDesc{
        SUB_CFG_KIND_STRING, s, s, ctx->name.c_str(), record, with_h2 ? second_handler : nullptr, ctx};
}

// Any nonzero presence byte counts as set: 1 and 0x80 run, 0 is skipped, and list order is kept.
TEST(SubCfg, FlaggedFieldRunsOnlyWhenItsPresenceByteIsSet)
{
    std::vector<std::string> journal;
    Recorder a{&journal, "a", false}, b{&journal, "b", false}, c{&journal, "c", false};
    const uint8_t off = 0, on = 1, other = 0x80;
    const int32_t va = 10, vb = 20, vc = 30;
    const SubCfgDesc list[] = {flagged(&off, &va, &a), flagged(&on, &vb, &b), flagged(&other, &vc, &c)};

    EXPECT_EQ(apcfg_set_gpb_sub_cfg(list, 3), 0);
    EXPECT_EQ(journal, (Lines{"b(20)", "c(30)"}));
}

TEST(SubCfg, StringFieldChoosesHandlerByPresence)
{
    struct Case {
        const char *value;
        bool with_h2;
        std::vector<std::string> expected;
    };
    // A non-empty or empty string reaches the first handler. A null one reaches the second handler
    // with a null value, or runs nothing when there is none. Every case still returns 0.
    const Case cases[] = {
        {"1,10-20", true, {"s(1,10-20)"}},
        {"", false, {"s()"}}, // an empty string is present
        {nullptr, true, {"s.h2(null)"}},
        {nullptr, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "(null)") + (c.with_h2 ? " with handler2" : ""));
        std::vector<std::string> journal;
        Recorder s{&journal, "s", true};
        const SubCfgDesc d = string_field(c.value, &s, c.with_h2);
        EXPECT_EQ(apcfg_set_gpb_sub_cfg(&d, 1), 0);
        EXPECT_EQ(journal, c.expected);
    }
}

// Positive, negative and 1 results are all returned unchanged, and d never runs once c has failed.
TEST(SubCfg, RunsInListOrderAndStopsAtFirstFailureReturningIt)
{
    for (int failure : {29, -2, 1}) {
        SCOPED_TRACE(failure);
        std::vector<std::string> journal;
        Recorder a{&journal, "a", false}, b{&journal, "b", true}, c{&journal, "c", false},
            d{&journal, "d", false};
        c.result = failure;
        const uint8_t on = 1;
        const int32_t va = 1, vc = 3, vd = 4;
        const SubCfgDesc list[] = {flagged(&on, &va, &a), string_field("x", &b, false), flagged(&on, &vc, &c),
                                   flagged(&on, &vd, &d)};

        EXPECT_EQ(apcfg_set_gpb_sub_cfg(list, 4), failure);
        EXPECT_EQ(journal, (Lines{"a(1)", "b(x)", "c(3)"}));
    }
}

TEST(SubCfg, EmptyListSucceeds) { EXPECT_EQ(apcfg_set_gpb_sub_cfg(nullptr, 0), 0); }

// Each malformed list returns -1 before any handler runs, including a null list with a nonzero
// count and a negative count.
TEST(SubCfg, RefusesListsItCannotRun)
{
    std::vector<std::string> journal;
    Recorder r{&journal, "r", true};
    const uint8_t on = 1;
    const int32_t v = 5;

    SubCfgDesc unknown_kind = string_field("x", &r, false);
    unknown_kind.kind = 3;
    SubCfgDesc flagged_no_handler = flagged(&on, &v, &r);
    flagged_no_handler.handler = nullptr;
    SubCfgDesc flagged_no_flag = flagged(nullptr, &v, &r);
    SubCfgDesc string_no_handler = string_field("x", &r, true);
    string_no_handler.handler = nullptr;

    struct Case {
        const char *what;
        const SubCfgDesc *list;
        int count;
    };
    const Case cases[] = {
        {"null list", nullptr, 2},
        {"negative count", &unknown_kind, -1},
        {"unknown kind", &unknown_kind, 1},
        {"flagged field without handler", &flagged_no_handler, 1},
        {"flagged field without presence byte", &flagged_no_flag, 1},
        {"present string without handler", &string_no_handler, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(apcfg_set_gpb_sub_cfg(c.list, c.count), -1);
    }
    EXPECT_TRUE(journal.empty());
}

// Entries are checked as they are reached, not all up front: a runs, the second entry is refused,
// and the third never runs.
TEST(SubCfg, ARefusedEntryStopsTheListAfterEarlierHandlersRan)
{
    std::vector<std::string> journal;
    Recorder a{&journal, "a", false}, b{&journal, "b", false};
    const uint8_t on = 1;
    const int32_t va = 1, vb = 2;
    SubCfgDesc list[] = {flagged(&on, &va, &a), flagged(&on, &vb, &b), flagged(&on, &vb, &b)};
    list[1].handler = nullptr;

    EXPECT_EQ(apcfg_set_gpb_sub_cfg(list, 3), -1);
    EXPECT_EQ(journal, Lines{"a(1)"});
}

// ---- log texts --------------------------------------------------------------

TEST(StLogStr, NamedEntriesAndNumberedRest)
{
    // Every index has text: four named entries, and "[stN]" for the rest, so index 5 gives "[st5]"
    // unless it is one of the named ones.
    for (int k = 0; k < APCFG_ST_LOG_STR_COUNT; ++k) {
        SCOPED_TRACE(k);
        std::string expected = "[st" + std::to_string(k) + "]";
        if (k == APCFG_ST_ETH)
            expected = "[eth]";
        else if (k == APCFG_ST_XACT)
            expected = "[xact]";
        else if (k == APCFG_ST_INPUT)
            expected = "[input]";
        else if (k == APCFG_ST_DNSCACHE)
            expected = "[dnscache]";
        ASSERT_NE(apcfg_st_log_str[k], nullptr);
        EXPECT_EQ(std::string(apcfg_st_log_str[k]), expected);
    }
}

// ---- logging ----------------------------------------------------------------

class CountingSink : public agent::LogSink {
public:
    explicit CountingSink(bool accept) : accept_(accept) {}
    bool wants(agent::Level level) const override
    {
        asked.push_back(level);
        return accept_;
    }
    void write(agent::Level level, std::string_view text) override
    {
        written.push_back(agent::LogLine{level, std::string(text)});
    }
    // asked is mutable because wants is const but still records each query.
    mutable std::vector<agent::Level> asked;
    std::vector<agent::LogLine> written;

private:
    bool accept_;
};

TEST(Log, EachFunctionWritesItsLevelAndFormattedText)
{
    agent::CaptureSink sink;
    agent::ScopedSink scoped(sink);
    // The return value is the length of the formatted text: "op:7 d [1]. [eth]\n" has 18
    // characters.
    EXPECT_EQ(apcfg_log_debug(APCFG_LOG_FACILITY, "%s:%d d [%d]. %s\n", "op", 7, 1, "[eth]"), 18);
    apcfg_log_info(APCFG_LOG_FACILITY, "i %s\n", "x");
    apcfg_log_warn(APCFG_LOG_FACILITY, "w %d\n", -2);
    apcfg_log_error(APCFG_LOG_FACILITY, "e\n");
    EXPECT_EQ(sink.lines(), (LogLines{{Level::Debug, "op:7 d [1]. [eth]\n"},
                                      {Level::Info, "i x\n"},
                                      {Level::Warn, "w -2\n"},
                                      {Level::Error, "e\n"}}));
}

// A refused level is asked about once, returns 0 and writes nothing. A CaptureSink built with
// Level::Info drops debug and keeps info.
TEST(Log, ASinkThatRefusesALevelGetsNoWrite)
{
    CountingSink refusing(false);
    {
        agent::ScopedSink scoped(refusing);
        EXPECT_EQ(apcfg_log_debug(APCFG_LOG_FACILITY, "dropped %d\n", 1), 0);
    }
    EXPECT_EQ(refusing.asked, std::vector<Level>{Level::Debug});
    EXPECT_TRUE(refusing.written.empty());

    agent::CaptureSink info_and_up(agent::Level::Info);
    agent::ScopedSink scoped(info_and_up);
    apcfg_log_debug(APCFG_LOG_FACILITY, "dropped\n");
    apcfg_log_info(APCFG_LOG_FACILITY, "kept\n");
    EXPECT_EQ(info_and_up.lines(), (LogLines{{Level::Info, "kept\n"}}));
}

TEST(Log, LongLinesAreNotTruncated)
{
    agent::CaptureSink sink;
    agent::ScopedSink scoped(sink);
    const std::string big(10000, 'v');
    // 10005 is the 10000 characters plus "<", ">", "42" and the newline, all in one captured line.
    EXPECT_EQ(apcfg_log_error(APCFG_LOG_FACILITY, "<%s>%d\n", big.c_str(), 42), 10005);
    ASSERT_EQ(sink.lines().size(), 1u);
    EXPECT_EQ(sink.lines()[0].text, "<" + big + ">42\n");
}

// Leaving the inner scope puts outer back, so only the second line reaches it.
TEST(Log, ScopedSinkRestoresThePreviousSink)
{
    agent::CaptureSink outer, inner;
    agent::ScopedSink a(outer);
    {
        agent::ScopedSink b(inner);
        apcfg_log_info(APCFG_LOG_FACILITY, "inner\n");
    }
    apcfg_log_info(APCFG_LOG_FACILITY, "outer\n");
    EXPECT_EQ(inner.lines().size(), 1u);
    EXPECT_EQ(outer.lines(), (LogLines{{Level::Info, "outer\n"}}));
}

TEST(Log, WithoutSinkWarningsAndErrorsGoToStderr)
{
    // Requires that earlier tests left no sink behind. Without a sink, debug and info return 0 and
    // print nothing, while warn and error go to stderr with the prefixes "warn: " and "error: ".
    ASSERT_EQ(agent::thread_sink(), nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(apcfg_log_debug(APCFG_LOG_FACILITY, "d\n"), 0);
    EXPECT_EQ(apcfg_log_info(APCFG_LOG_FACILITY, "i\n"), 0);
    apcfg_log_warn(APCFG_LOG_FACILITY, "w %d\n", 1);
    apcfg_log_error(APCFG_LOG_FACILITY, "e %s\n", "x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warn: w 1\nerror: e x\n");
}

// ---- plug-in loader ---------------------------------------------------------

TEST(PluginLoader, MissingFileGivesNullAndAMessageNamingIt)
{
    std::string error;
    const std::string path = "/nonexistent/dir/libnothing.so";
    // The error names the path and contains "No such file".
    EXPECT_EQ(agent::Plugin::open(path, &error), nullptr);
    EXPECT_TRUE(contains(error, path)) << error;
    EXPECT_TRUE(contains(error, "No such file")) << error;
}

TEST(PluginLoader, LibraryWithoutTheEntryGivesNullAndAMessage)
{
    // The agent library itself is a loadable object without the entry.
    Dl_info info{};
    // dladdr on one of the agent's own functions gives the path of the loaded object that holds
    // it.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&apcfg_set_gpb_sub_cfg), &info), 0);
    const std::string path = info.dli_fname;

    std::string error;
    EXPECT_EQ(agent::Plugin::open(path, &error), nullptr);
    EXPECT_TRUE(contains(error, path)) << error;
    EXPECT_TRUE(contains(error, ETH_CMD_PROC_SYMBOL)) << error;
}

// symbol() sees only the plug-in's own exports: the entry and an exported table are found, but not
// internal symbols or those of libraries it loads. entry() equals the lookup of the entry symbol.
TEST(PluginLoader, FindsOnlyThePluginsOwnExports)
{
    const agent::Plugin &p = ethtest::plugin();
    EXPECT_EQ(p.path(), ETH_PLUGIN_PATH);
    EXPECT_EQ(p.symbol(ETH_CMD_PROC_SYMBOL), reinterpret_cast<void *>(p.entry()));
    EXPECT_NE(p.symbol("eth_auth_server_table"), nullptr);
    EXPECT_EQ(p.symbol("apcfg_eth_set_eth_cfg"), nullptr); // internal
    EXPECT_EQ(p.symbol("kvd_eth_pgetNumPorts"), nullptr);  // from its platform library
    EXPECT_EQ(p.symbol("no_such_symbol"), nullptr);
}

} // namespace
