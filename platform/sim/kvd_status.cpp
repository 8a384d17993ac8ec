// Status tests and texts. These are helpers of the library, not platform
// calls: never counted, recorded or faulted.
#include <array>
#include <cstdio>

#include "kvd.h"

namespace {

constexpr int kTableLow = -64;
constexpr int kTableHigh = 64;
constexpr std::size_t kTextLen = 24;

// Texts of the common statuses, built once and never written again, so the
// pointers handed out stay valid for the life of the process.
const char *table_text(int status)
{
    using Texts = std::array<std::array<char, kTextLen>, kTableHigh - kTableLow + 1>;
    static const Texts texts = [] {
        Texts t{};
        for (std::size_t i = 0; i < t.size(); ++i)
            (void)std::snprintf(t[i].data(), kTextLen, "error %d", kTableLow + static_cast<int>(i));
        return t;
    }();
    return texts[static_cast<std::size_t>(status - kTableLow)].data();
}

} // namespace

extern "C" {

int is_kvd_error(int status, int flag)
{
    if (status == 0)
        return 0;
    // With the flag, "not set" is an answer, not a failure.
    if (flag != 0 && status == KVD_NOT_SET)
        return 0;
    return 1;
}

const char *kvd_strerror(int status)
{
    if (status == 0)
        return "success";
    if (status == KVD_NOT_SET)
        return "not set";
    if (status >= kTableLow && status <= kTableHigh)
        return table_text(status);
    // Rare statuses: a per-thread ring, so a text survives the next few
    // lookups on the same thread.
    thread_local std::array<std::array<char, kTextLen>, 8> ring{};
    thread_local std::size_t next = 0;
    char *out = ring[next].data();
    next = (next + 1) % ring.size();
    (void)std::snprintf(out, kTextLen, "error %d", status);
    return out;
}

} // extern "C"
