// The fuzzer's rules can fail: each rule is shown a sound outcome of a seed
// input (no complaint) and then the same outcome with one thing broken (a
// complaint naming it). Run by scripts/fuzz.sh before fuzzing.
//
//   eth_fuzz_selftest CORPUS_DIR
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_apply.h"
#include "fuzz_input.h"

namespace {

// Counts every problem found. An unreadable seed, a seed that breaks a rule unchanged, or a rule
// that stays silent each add one, and main exits with 1 when this is not 0.
int failures = 0;

// On an unreadable file it counts a failure and returns no bytes, so the seed is then decoded from
// an empty input instead of the run stopping.
std::vector<uint8_t> read(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "eth_fuzz_selftest: cannot read %s\n", path.c_str());
        ++failures;
        return {};
    }
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// True when any complaint contains text anywhere, so expect can match a fragment such as "want -1"
// instead of a whole message.
bool mentions(const std::vector<std::string> &broken, const std::string &text)
{
    for (const std::string &b : broken)
        if (b.find(text) != std::string::npos)
            return true;
    return false;
}

struct Seed {
    std::unique_ptr<ethfuzz::FuzzCase> c;
    ethfuzz::Outcome o;
};

// Decodes and applies the seed once, and counts a failure if that untouched outcome already breaks
// a rule. This sound outcome is the baseline each expect breaks a copy of.
Seed load(const std::string &dir, const std::string &name)
{
    const std::vector<uint8_t> bytes = read(dir + "/" + name);
    Seed s{ethfuzz::decode(bytes.data(), bytes.size()), {}};
    s.o = ethfuzz::apply(*s.c);
    const std::vector<std::string> broken = ethfuzz::check(*s.c, s.o);
    if (!broken.empty()) {
        std::fprintf(stderr, "eth_fuzz_selftest: %s breaks a rule unchanged: %s\n", name.c_str(),
                     broken.front().c_str());
        ++failures;
    }
    return s;
}

// Breaks one thing in a copy of the outcome and expects a complaint with
// the given text.
void expect(const Seed &s, const char *what, const std::function<void(ethfuzz::Outcome &)> &breakit,
            const std::string &complaint)
{
    // Working on a copy keeps s.o intact, so every expect starts from the same sound outcome
    // instead of piling breakages up.
    ethfuzz::Outcome o = s.o;
    breakit(o);
    const std::vector<std::string> broken = ethfuzz::check(*s.c, o);
    if (!mentions(broken, complaint)) {
        std::fprintf(stderr, "eth_fuzz_selftest: %s: no complaint \"%s\"%s\n", what, complaint.c_str(),
                     broken.empty() ? "" : (", only: " + broken.front()).c_str());
        ++failures;
    }
}

kvdsim::Call call(std::string fn, std::vector<kvdsim::Arg> args, int ret)
{
    return kvdsim::Call{std::move(fn), std::move(args), ret};
}

// Returns calls.size() when fn never appears, so the index is only valid for a function the trace
// contains.
std::size_t find_call(const ethfuzz::Outcome &o, const std::string &fn)
{
    for (std::size_t k = 0; k < o.calls.size(); ++k)
        if (o.calls[k].fn == fn)
            return k;
    return o.calls.size();
}

} // namespace

int main(int argc, char **argv)
{
    // Exit 2 marks a usage error, apart from the 1 for a rule failure.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    using kvdsim::Arg;

    const Seed ok = load(dir, "ex-office-dot1x");
    expect(
        ok, "status outside the set", [](ethfuzz::Outcome &o) { o.status = 5; }, "without a failing");
    expect(
        ok, "changed lost", [](ethfuzz::Outcome &o) { o.changed = 0; }, "changed 0, want 1");
    expect(
        ok, "restart flags", [](ethfuzz::Outcome &o) { o.restart_flags = 4; }, "restart_flags");
    expect(
        ok, "second info line", [](ethfuzz::Outcome &o) { o.log.push_back(o.log.front()); }, "2 info lines");
    expect(
        ok, "line without its operation",
        [](ethfuzz::Outcome &o) {
            o.log.push_back({agent::Level::Debug, "no operation here\n"});
        },
        "log line not of the form");
    expect(
        ok, "no closing LLDP step", [](ethfuzz::Outcome &o) { o.calls.back() = o.calls.front(); },
        "a successful run ends with");
    expect(
        ok, "VLAN id out of range",
        [](ethfuzz::Outcome &o) {
            // Inserted right after the first call; 4095 is one above the highest VLAN id
            // written_values accepts.
            o.calls.insert(o.calls.begin() + 1,
                           call("kvd_if_setVlanConfig",
                                {Arg::str("eth1"), Arg::num(0), Arg::num(0), Arg::num(4095), Arg::str("1")},
                                0));
        },
        "VLAN id outside 0..4094");
    expect(
        ok, "a failure that does not end the run",
        [](ethfuzz::Outcome &o) { o.calls[find_call(o, "kvd_eth1x_setAAA")].ret = -1; },
        "platform calls after the failing");
    // difference must be empty for identical outcomes and non-empty when one log character
    // differs; the fuzzer's double apply relies on both.
    if (!ethfuzz::difference(ok.o, ok.o).empty()) {
        std::fprintf(stderr, "eth_fuzz_selftest: an outcome differs from itself\n");
        ++failures;
    }
    {
        ethfuzz::Outcome other = ok.o;
        other.log.back().text += "x";
        if (ethfuzz::difference(ok.o, other).empty()) {
            std::fprintf(stderr, "eth_fuzz_selftest: two different logs compare equal\n");
            ++failures;
        }
    }

    // kFailRules maps a failing kvd_if_setVlanConfig to status -1, so a status of -2 must draw
    // "want -1".
    const Seed failed = load(dir, "ex-office-dot1x-fail-kvd_if_setVlanConfig-2");
    expect(
        failed, "wrong status for a failing VLAN write", [](ethfuzz::Outcome &o) { o.status = -2; },
        "want -1");
    expect(
        failed, "a call after the failing one",
        [](ethfuzz::Outcome &o) { o.calls.push_back(call("kvd_lldpd_setEnable", {Arg::num(0)}, 0)); },
        "platform calls after the failing");
    expect(
        failed, "no line names the failure", [](ethfuzz::Outcome &o) { o.log.resize(1); },
        "no warning or error line");

    // A refused record may only call kvd_eth_pgetNumPorts and must leave changed as it was given.
    const Seed nothing = load(dir, "hand-null-handle");
    expect(
        nothing, "a refused record that calls the platform",
        [](ethfuzz::Outcome &o) { o.calls.push_back(call("kvd_lldpd_setEnable", {Arg::num(0)}, 0)); },
        "refused record: platform call");
    expect(
        nothing, "a refused record that clears changed", [](ethfuzz::Outcome &o) { o.changed = 0; },
        "set back to 0");

    // changed_flag raises the lower bound to 1 only for a marking write, and allows 1 without one
    // only after a successful psetVLANAware.
    const Seed unchanged = load(dir, "hand-skip-bit-and-invalid-vlan");
    expect(
        unchanged, "changed without a write", [](ethfuzz::Outcome &o) { o.changed = 1; },
        "changed 1, want 0");
    expect(
        unchanged, "a write that does not mark the change",
        [](ethfuzz::Outcome &o) {
            o.calls.insert(o.calls.begin() + 1, call("kvd_eth_setPortState", {Arg::num(0), Arg::num(0)}, 0));
        },
        "changed 0, want 1");
    {
        // The DNS-cache writes are the exception: no complaint.
        ethfuzz::Outcome o = unchanged.o;
        // marks() leaves out kvd_dnscache_psetEnable, so this successful write must pass with no
        // complaint at all.
        o.calls.insert(o.calls.begin() + 1,
                       call("kvd_dnscache_psetEnable", {Arg::str("eth0"), Arg::num(1)}, 0));
        const std::vector<std::string> broken = ethfuzz::check(*unchanged.c, o);
        if (!broken.empty()) {
            std::fprintf(stderr, "eth_fuzz_selftest: a DNS-cache write: %s\n", broken.front().c_str());
            ++failures;
        }
    }

    const Seed gateway = load(dir, "ex-gateway-ap-on-platform-dwpd-auto");
    expect(
        gateway, "a port applied on a gateway AP in DWPD mode AUTO",
        [](ethfuzz::Outcome &o) {
            // Every call in gateway_rule's skipped list is a complaint here, even a failing one
            // like this -7.
            o.calls.insert(o.calls.begin() + 1, call("kvd_eth_setPortState", {Arg::num(0), Arg::num(1)}, -7));
        },
        "gateway AP in DWPD mode AUTO");

    if (failures == 0)
        std::printf("eth_fuzz_selftest: every rule complains when broken\n");
    return failures == 0 ? 0 : 1;
}
