// The one bounded copy of both platforms' kvd_* reads: a text into the
// caller's buffer, cut to fit and always terminated.
#ifndef PLATFORM_COMMON_COPY_OUT_H
#define PLATFORM_COMMON_COPY_OUT_H

#include <algorithm>
#include <cstring>
#include <string_view>

namespace platform_common {

// Copies text into buf of size bytes (size >= 1), cut to size-1 characters,
// terminated.
inline void copy_out(char *buf, int size, std::string_view text)
{
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

} // namespace platform_common

#endif
