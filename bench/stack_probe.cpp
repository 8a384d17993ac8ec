// High-water mark of a thread's stack.
#include "stack_probe.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ethbench {

namespace {

constexpr std::uint64_t kPaint = 0x5aa5c33c0ff0e11eULL;

struct Trampoline {
    void (*fn)(void *);
    void *arg;
    std::uintptr_t frame_top;
};

// Kept out of line so the frame it records is the one that calls fn.
__attribute__((noinline)) void *trampoline(void *p)
{
    auto *t = static_cast<Trampoline *>(p);
    t->frame_top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    t->fn(t->arg);
    // Keeps the call above from becoming a tail call out of this frame.
    __asm__ volatile("" ::: "memory");
    return nullptr;
}

// The painted area is read after the thread is gone, including parts a
// sanitizer may still consider the dead thread's frames.
__attribute__((no_sanitize("address", "thread"))) std::uintptr_t lowest_written(const std::uint64_t *words,
                                                                                std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (words[i] != kPaint)
            return reinterpret_cast<std::uintptr_t>(&words[i]);
    return reinterpret_cast<std::uintptr_t>(words + count);
}

__attribute__((no_sanitize("address", "thread"))) void paint(std::uint64_t *words, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        words[i] = kPaint;
}

} // namespace

StackUse run_on_painted_stack(std::size_t size, void (*fn)(void *), void *arg)
{
    StackUse use;
    use.capacity = size;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (size == 0 || size % page != 0) {
        use.error = "stack size must be a multiple of the page size";
        return use;
    }

    // glibc refuses a thread stack under its minimum, which is 128 KiB on
    // MIPS: the thread then gets that much, and everything below its top
    // `size` bytes is inaccessible along with the guard page, so the work
    // still has exactly `size` bytes, descriptor and TLS included.
    const long min_stack = sysconf(_SC_THREAD_STACK_MIN);
    std::size_t given = size;
    if (min_stack > 0 && given < static_cast<std::size_t>(min_stack))
        given = (static_cast<std::size_t>(min_stack) + page - 1) / page * page;
    const std::size_t below = given - size; // inaccessible part of the given stack

    void *map = mmap(nullptr, given + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        use.error = std::string("mmap: ") + std::strerror(errno);
        return use;
    }
    auto *guard = static_cast<unsigned char *>(map);
    auto *given_base = guard + page;
    auto *base = given_base + below;
    if (mprotect(guard, page + below, PROT_NONE) != 0) {
        use.error = std::string("mprotect: ") + std::strerror(errno);
        munmap(map, given + page);
        return use;
    }
    auto *words = reinterpret_cast<std::uint64_t *>(base);
    const std::size_t count = size / sizeof(std::uint64_t);
    paint(words, count);

    Trampoline t{fn, arg, 0};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstack(&attr, given_base, given);
    pthread_t thread;
    if (rc == 0)
        rc = pthread_create(&thread, &attr, trampoline, &t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        use.error = std::string("pthread: ") + std::strerror(rc);
        munmap(map, given + page);
        return use;
    }
    pthread_join(thread, nullptr);

    const std::uintptr_t low = lowest_written(words, count);
    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(base + size);
    use.ran = true;
    use.thread = top - low;
    use.work = t.frame_top > low ? t.frame_top - low : 0;
    munmap(map, given + page);
    return use;
}

} // namespace ethbench
