// libFuzzer entry: bytes -> an apply situation -> eth_cmd_proc -> the
// rules every apply keeps. A broken rule is reported with the whole
// situation and outcome and ends the process like a crash, so libFuzzer
// keeps the input.
//
// Each situation is applied twice, with the unused stack below the caller
// filled with a different byte each time: a plug-in that reads a stack
// variable it never wrote gives two different outcomes (AddressSanitizer
// does not see such reads).
//
// ETH_FUZZ_VERBOSE=1 prints the situation and the outcome of every input
// (for reading a reproducer: `eth_fuzz crash-...`).
#include <cstddef>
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

// Fills the unused stack below this frame, which the next calls of the
// caller will use, with one byte value. Written past the stack pointer and
// without AddressSanitizer's checks: a local array of the painter's own
// would leave out the part of the stack that AddressSanitizer's frame
// layout keeps above it.
__attribute__((noinline, no_sanitize("address", "undefined"))) void paint_stack(unsigned char value)
{
    volatile unsigned char *top = static_cast<volatile unsigned char *>(__builtin_frame_address(0));
    for (std::size_t i = 64; i < 64 * 1024; ++i)
        top[-static_cast<std::ptrdiff_t>(i)] = value;
}

ethfuzz::Outcome apply_painted(const ethfuzz::FuzzCase &c, unsigned char value)
{
    paint_stack(value);
    return ethfuzz::apply(c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::unique_ptr<ethfuzz::FuzzCase> c = ethfuzz::decode(data, size);
    const ethfuzz::Outcome o = apply_painted(*c, 0xA5);
    std::vector<std::string> broken = ethfuzz::check(*c, o);
    const std::string differs = ethfuzz::difference(o, apply_painted(*c, 0x5A));
    if (!differs.empty())
        broken.push_back("the same situation applied twice differs (uninitialized memory?): " + differs);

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
