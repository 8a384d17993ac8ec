// Bounded waits of the process layer: the time left to a deadline, as poll
// takes it.
#ifndef KVD_LINUX_DEADLINE_H
#define KVD_LINUX_DEADLINE_H

#include <algorithm>
#include <chrono>

namespace kvdlinux {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, 0 once it passed.
inline int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

} // namespace kvdlinux

#endif
