/*
 * Peak stack of a piece of work, measured as a high-water mark: the work
 * runs on a fresh thread whose stack (mapped here, with a guard page
 * below it) is painted with a pattern first; afterwards the lowest word
 * that no longer holds the pattern is as deep as the stack went.
 */
#ifndef ETH_BENCH_STACK_PROBE_H
#define ETH_BENCH_STACK_PROBE_H

#include <cstddef>
#include <string>

namespace ethbench {

struct StackUse {
    bool ran = false;         // the thread was created and joined
    std::string error;        // why not
    std::size_t work = 0;     // from the frame that calls fn down to the deepest write
    std::size_t thread = 0;   // from the top of the mapping: includes the thread's
                              // descriptor, its TLS and the start frames
    std::size_t capacity = 0; // the stack size the thread was given
};

// Runs fn(arg) on a thread with a stack of `size` bytes (a multiple of the
// page size). Running past the stack hits the guard page and ends the
// process, as it would on the device.
StackUse run_on_painted_stack(std::size_t size, void (*fn)(void *), void *arg);

} // namespace ethbench

#endif
