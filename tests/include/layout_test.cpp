// Layout agreement of the public records: the agent is built by a C
// compiler and hands the plug-in (C++) pointers to these records, so both
// must see the same size, alignment and field offsets on every target. The
// C view comes from layout_c.c, built by the C compiler of this build.
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layout_records.h"

namespace {

#define ETH_CXX_RECORD(T) EthLayoutRow{#T, "", sizeof(T), alignof(T), 0},
#define ETH_CXX_FIELD(T, f) EthLayoutRow{#T, #f, sizeof(T::f), alignof(decltype(T::f)), offsetof(T, f)},

const EthLayoutRow kCxxLayout[] = {ETH_LAYOUT_RECORDS(ETH_CXX_RECORD, ETH_CXX_FIELD)};

using Table = std::vector<EthLayoutRow>;

std::string name_of(const EthLayoutRow &r)
{
    return std::string(r.record) + (r.field[0] != '\0' ? "." + std::string(r.field) : "");
}

std::string numbers(const EthLayoutRow &r)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "size %lu align %lu offset %lu", r.size, r.align, r.offset);
    return buf;
}

// One line per row where the two views differ.
std::vector<std::string> differences(const Table &c, const Table &cxx)
{
    std::vector<std::string> out;
    if (c.size() != cxx.size()) {
        out.push_back("C lists " + std::to_string(c.size()) + " rows, C++ " + std::to_string(cxx.size()));
        return out;
    }
    for (std::size_t i = 0; i < c.size(); ++i) {
        const std::string name = name_of(cxx[i]);
        if (name_of(c[i]) != name) {
            out.push_back("row " + std::to_string(i) + ": C has " + name_of(c[i]) + ", C++ has " + name);
            continue;
        }
        if (c[i].size != cxx[i].size || c[i].align != cxx[i].align || c[i].offset != cxx[i].offset)
            out.push_back(name + ": C " + numbers(c[i]) + ", C++ " + numbers(cxx[i]));
    }
    return out;
}

unsigned long round_up(unsigned long n, unsigned long align) { return (n + align - 1) / align * align; }

// Fields laid out as listed leave no room for an unlisted one: each starts
// where the previous one ends, moved up only to its own alignment, and the
// record ends after the last one, moved up only to the record's alignment.
std::vector<std::string> coverage_gaps(const Table &t)
{
    std::vector<std::string> out;
    const EthLayoutRow *record = nullptr;
    unsigned long end = 0;
    auto close = [&] {
        if (record && round_up(end, record->align) != record->size)
            out.push_back(name_of(*record) + ": listed fields end at " + std::to_string(end) +
                          ", the record is " + std::to_string(record->size) + " bytes");
    };
    for (const EthLayoutRow &r : t) {
        if (r.field[0] == '\0') {
            close();
            record = &r;
            end = 0;
            continue;
        }
        const unsigned long expected = round_up(end, r.align);
        if (r.offset != expected)
            out.push_back(name_of(r) + ": at offset " + std::to_string(r.offset) + ", expected " +
                          std::to_string(expected) + " after the field listed before it");
        end = r.offset + r.size;
    }
    close();
    return out;
}

Table c_table() { return Table(eth_layout_c, eth_layout_c + eth_layout_c_rows); }
Table cxx_table() { return Table(std::begin(kCxxLayout), std::end(kCxxLayout)); }

std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += "  " + l + "\n";
    return s;
}

TEST(Layout, CAndCxxSeeTheSameRecords)
{
    const Table c = c_table();
    const Table cxx = cxx_table();
    ASSERT_GT(cxx.size(), 100u) << "the record list is empty or cut short";
    const std::vector<std::string> diff = differences(c, cxx);
    EXPECT_TRUE(diff.empty()) << "the C and C++ views of the public records differ:\n" << joined(diff);
    // The sizes this target gives the records the agent allocates, for the log.
    for (const EthLayoutRow &r : cxx)
        if (r.field[0] == '\0')
            ::testing::Test::RecordProperty(r.record, std::to_string(r.size));
}

TEST(Layout, ListedFieldsCoverEveryRecord)
{
    const std::vector<std::string> gaps = coverage_gaps(cxx_table());
    EXPECT_TRUE(gaps.empty()) << "a public record has a field missing from tests/layout_records.h:\n"
                              << joined(gaps);
}

// The two checks above on tables with a known fault: each fault is named.
struct FaultCase {
    const char *name;
    Table c;
    Table cxx;
    const char *diff;     // expected first difference, "" for none
    const char *coverage; // expected first coverage gap of the C++ table, "" for none
};

void PrintTo(const FaultCase &f, std::ostream *os) { *os << f.name; }

const EthLayoutRow kRec{"R", "", 8, 4, 0};
const EthLayoutRow kA{"R", "a", 1, 1, 0};
const EthLayoutRow kB{"R", "b", 4, 4, 4};
// R with a third field c after b.
const EthLayoutRow kWide{"R", "", 12, 4, 0};
const EthLayoutRow kC{"R", "c", 4, 4, 8};

class LayoutFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LayoutFaultTest, IsReported)
{
    const FaultCase &f = GetParam();
    const std::vector<std::string> diff = differences(f.c, f.cxx);
    const std::vector<std::string> gaps = coverage_gaps(f.cxx);
    EXPECT_EQ(diff.empty() ? "" : diff.front(), f.diff);
    EXPECT_EQ(gaps.empty() ? "" : gaps.front(), f.coverage);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutFaultTest,
    ::testing::Values(FaultCase{"agreeing", {kRec, kA, kB}, {kRec, kA, kB}, "", ""},
                      FaultCase{"offset_differs",
                                {kRec, kA, EthLayoutRow{"R", "b", 4, 4, 2}},
                                {kRec, kA, kB},
                                "R.b: C size 4 align 4 offset 2, C++ size 4 align 4 offset 4",
                                ""},
                      FaultCase{"record_size_differs",
                                {EthLayoutRow{"R", "", 12, 4, 0}, kA, kB},
                                {kRec, kA, kB},
                                "R: C size 12 align 4 offset 0, C++ size 8 align 4 offset 0",
                                ""},
                      FaultCase{"row_missing", {kRec, kA}, {kRec, kA, kB}, "C lists 2 rows, C++ 3", ""},
                      FaultCase{"field_unlisted_in_the_middle",
                                {kWide, kA, kC},
                                {kWide, kA, kC},
                                "",
                                "R.c: at offset 8, expected 4 after the field listed before it"},
                      FaultCase{"field_unlisted_at_the_end",
                                {kRec, kA},
                                {kRec, kA},
                                "",
                                "R: listed fields end at 1, the record is 8 bytes"}),
    [](const ::testing::TestParamInfo<FaultCase> &p) { return std::string(p.param.name); });

} // namespace
