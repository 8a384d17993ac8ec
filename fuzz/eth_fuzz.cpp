// libFuzzer entry: bytes -> an apply situation -> eth_cmd_proc -> the
// rules every apply keeps. A broken rule is reported with the whole
// situation and outcome and ends the process like a crash, so libFuzzer
// keeps the input.
//
// ETH_FUZZ_VERBOSE=1 prints the situation and the outcome of every input
// (for reading a reproducer: `eth_fuzz crash-...`).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_apply.h"
#include "fuzz_input.h"

namespace {

bool verbose()
{
    static const bool on = [] {
        const char *v = std::getenv("ETH_FUZZ_VERBOSE");
        return v != nullptr && *v != '\0' && *v != '0';
    }();
    return on;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::unique_ptr<ethfuzz::FuzzCase> c = ethfuzz::decode(data, size);
    const ethfuzz::Outcome o = ethfuzz::apply(*c);
    const std::vector<std::string> broken = ethfuzz::check(*c, o);

    if (verbose() || !broken.empty()) {
        std::fprintf(stderr, "==== situation\n%s==== outcome\n%s", ethfuzz::describe(*c).c_str(),
                     ethfuzz::describe(o).c_str());
    }
    if (!broken.empty()) {
        std::fprintf(stderr, "==== broken rules\n");
        for (const std::string &b : broken)
            std::fprintf(stderr, "  %s\n", b.c_str());
        std::abort();
    }
    return 0;
}
