// Heap use of an apply: the plug-in allocates exactly one 256-byte buffer
// per applied port and frees it, and nothing else in it allocates.
//
// Allocations are counted by replacing malloc and its relatives in this
// executable and attributing each call to its caller's return address:
// only calls made from inside the plug-in's mapped segments count. A
// sanitizer replaces malloc itself, so under one the counting tests are
// skipped; the tests run from the plain build then (see plain_tests.cmake).
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eth_harness.h"
#include "workload.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ETH_HEAP_SANITIZED 1
#else
#define ETH_HEAP_SANITIZED 0
#endif

namespace {

// ---- the plug-in's imports --------------------------------------------------

// Undefined dynamic symbols of an ELF shared object: what it imports. The
// plug-in is built for the machine this test runs on, so its ELF class and
// byte order are this machine's (ElfW: Elf32 on 32-bit targets).
constexpr unsigned char kNativeClass = __ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32;

std::vector<std::string> imports_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    if (file.size() < sizeof(ElfW(Ehdr)))
        return out;
    ElfW(Ehdr) eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != kNativeClass)
        return out;
    auto section = [&](std::size_t i) {
        ElfW(Shdr) sh;
        std::memcpy(&sh, file.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        const ElfW(Shdr) sh = section(i);
        if (sh.sh_type != SHT_DYNSYM)
            continue;
        const ElfW(Shdr) strtab = section(sh.sh_link);
        for (std::size_t k = 1; k < sh.sh_size / sizeof(ElfW(Sym)); ++k) {
            ElfW(Sym) sym;
            std::memcpy(&sym, file.data() + sh.sh_offset + k * sizeof sym, sizeof sym);
            if (sym.st_shndx == SHN_UNDEF && sym.st_name != 0)
                out.emplace_back(file.data() + strtab.sh_offset + sym.st_name);
        }
    }
    return out;
}

// Functions that hand out heap memory other than through malloc, calloc
// and free, and C++ allocation.
bool allocates(const std::string &name)
{
    static const char *const libc[] = {
        "realloc",         "reallocarray",    "aligned_alloc",
        "posix_memalign",  "memalign",        "valloc",
        "pvalloc",         "strdup",          "strndup",
        "wcsdup",          "asprintf",        "vasprintf",
        "__asprintf_chk",  "__vasprintf_chk", "open_memstream",
        "open_wmemstream", "getline",         "getdelim",
        "realpath",        "scandir",         "__cxa_allocate_exception",
    };
    for (const char *f : libc)
        if (name == f)
            return true;
    // operator new and new[], every overload.
    return name.rfind("_Znw", 0) == 0 || name.rfind("_Zna", 0) == 0;
}

TEST(Heap, PluginImportsNoOtherAllocator)
{
    const std::vector<std::string> imports = imports_of(ETH_PLUGIN_PATH);
    ASSERT_FALSE(imports.empty()) << "no dynamic symbols read from " << ETH_PLUGIN_PATH;
    // The snapshot's buffer: these must be there, or this test reads the
    // wrong table.
    EXPECT_NE(std::find(imports.begin(), imports.end(), "free"), imports.end());
    for (const std::string &name : imports)
        EXPECT_FALSE(allocates(name)) << "the plug-in imports " << name;
}

} // namespace

#if !ETH_HEAP_SANITIZED

// ---- counting allocator -----------------------------------------------------

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t n, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void __libc_free(void *p);
void *__libc_memalign(std::size_t align, std::size_t size);
}

namespace {

struct Segment {
    std::uintptr_t lo = 0;
    std::uintptr_t hi = 0;
};

// What the plug-in's code did with the heap while armed. Fixed-size, since
// the hooks themselves must not allocate.
struct HeapLog {
    static constexpr int kMax = 512;
    int allocations = 0;   // successful ones
    int other_kind = 0;    // not calloc: malloc, realloc, memalign, new
    int sizes[kMax] = {};  // size of each successful allocation, in order
    int frees = 0;         // of a live plug-in block
    int foreign_frees = 0; // of a block the plug-in did not allocate here
    int refused = 0;       // allocations made to fail
    void *live[kMax] = {};
    int nlive = 0;
};

Segment g_plugin[8];
int g_nsegments = 0;
std::atomic<bool> g_armed{false};
HeapLog g_log;
int g_fail_at = 0; // the nth allocation from the plug-in fails (1-based); 0: none

bool from_plugin(const void *ra)
{
    const auto a = reinterpret_cast<std::uintptr_t>(ra);
    for (int i = 0; i < g_nsegments; ++i)
        if (a >= g_plugin[i].lo && a < g_plugin[i].hi)
            return true;
    return false;
}

bool counting(const void *ra) { return g_armed.load(std::memory_order_relaxed) && from_plugin(ra); }

// True when this allocation is to fail.
bool refuse()
{
    if (g_fail_at == 0 || g_log.allocations + g_log.refused + 1 != g_fail_at)
        return false;
    ++g_log.refused;
    return true;
}

void noted_alloc(void *p, std::size_t size, bool calloc_kind)
{
    if (!p)
        return;
    HeapLog &l = g_log;
    if (l.allocations < HeapLog::kMax)
        l.sizes[l.allocations] = static_cast<int>(size);
    ++l.allocations;
    if (!calloc_kind)
        ++l.other_kind;
    if (l.nlive < HeapLog::kMax)
        l.live[l.nlive++] = p;
}

void noted_free(void *p)
{
    if (!p)
        return;
    HeapLog &l = g_log;
    for (int i = 0; i < l.nlive; ++i)
        if (l.live[i] == p) {
            l.live[i] = l.live[--l.nlive];
            ++l.frees;
            return;
        }
    ++l.foreign_frees;
}

int collect_segments(dl_phdr_info *info, std::size_t, void *base)
{
    if (reinterpret_cast<void *>(info->dlpi_addr) != base)
        return 0;
    for (int i = 0; i < info->dlpi_phnum && g_nsegments < 8; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        g_plugin[g_nsegments].lo = info->dlpi_addr + ph.p_vaddr;
        g_plugin[g_nsegments].hi = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
        ++g_nsegments;
    }
    return 1;
}

// The mapped segments of the loaded plug-in.
bool find_plugin_segments()
{
    if (g_nsegments > 0)
        return true;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(ethtest::plugin().entry()), &info) == 0 || !info.dli_fbase)
        return false;
    dl_iterate_phdr(collect_segments, info.dli_fbase);
    return g_nsegments > 0;
}

} // namespace

extern "C" {

void *malloc(std::size_t size) noexcept
{
    const void *ra = __builtin_return_address(0);
    if (!counting(ra))
        return __libc_malloc(size);
    if (refuse())
        return nullptr;
    void *p = __libc_malloc(size);
    noted_alloc(p, size, false);
    return p;
}

void *calloc(std::size_t n, std::size_t size) noexcept
{
    const void *ra = __builtin_return_address(0);
    if (!counting(ra))
        return __libc_calloc(n, size);
    if (refuse())
        return nullptr;
    void *p = __libc_calloc(n, size);
    noted_alloc(p, n * size, true);
    return p;
}

void *realloc(void *old, std::size_t size) noexcept
{
    const void *ra = __builtin_return_address(0);
    if (!counting(ra))
        return __libc_realloc(old, size);
    void *p = __libc_realloc(old, size);
    if (p) {
        noted_free(old);
        noted_alloc(p, size, false);
    }
    return p;
}

void free(void *p) noexcept
{
    if (counting(__builtin_return_address(0)))
        noted_free(p);
    __libc_free(p);
}

void *aligned_alloc(std::size_t align, std::size_t size) noexcept
{
    void *p = __libc_memalign(align, size);
    if (counting(__builtin_return_address(0)))
        noted_alloc(p, size, false);
    return p;
}

void *memalign(std::size_t align, std::size_t size) noexcept
{
    void *p = __libc_memalign(align, size);
    if (counting(__builtin_return_address(0)))
        noted_alloc(p, size, false);
    return p;
}

int posix_memalign(void **out, std::size_t align, std::size_t size) noexcept
{
    void *p = __libc_memalign(align, size);
    if (!p)
        return ENOMEM;
    if (counting(__builtin_return_address(0)))
        noted_alloc(p, size, false);
    *out = p;
    return 0;
}

} // extern "C"

namespace {

void *counted_new(std::size_t size, const void *ra)
{
    void *p = __libc_malloc(size ? size : 1);
    if (p && counting(ra))
        noted_alloc(p, size, false);
    return p;
}

void counted_delete(void *p, const void *ra)
{
    if (counting(ra))
        noted_free(p);
    __libc_free(p);
}

} // namespace

void *operator new(std::size_t size)
{
    void *p = counted_new(size, __builtin_return_address(0));
    if (!p)
        throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t size)
{
    void *p = counted_new(size, __builtin_return_address(0));
    if (!p)
        throw std::bad_alloc();
    return p;
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return counted_new(size, __builtin_return_address(0));
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return counted_new(size, __builtin_return_address(0));
}
void operator delete(void *p) noexcept { counted_delete(p, __builtin_return_address(0)); }
void operator delete[](void *p) noexcept { counted_delete(p, __builtin_return_address(0)); }
void operator delete(void *p, std::size_t) noexcept { counted_delete(p, __builtin_return_address(0)); }
void operator delete[](void *p, std::size_t) noexcept { counted_delete(p, __builtin_return_address(0)); }

namespace {

using ethbench::Workload;

// Counts what the plug-in's code allocates during one apply.
class Counted {
public:
    explicit Counted(int fail_at = 0)
    {
        g_log = HeapLog{};
        g_fail_at = fail_at;
        g_armed.store(true);
    }
    ~Counted() { stop(); }
    const HeapLog &stop()
    {
        g_armed.store(false);
        g_fail_at = 0;
        return g_log;
    }
};

class HeapTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(find_plugin_segments()) << "the plug-in's segments were not found"; }

    // One apply of w against sim with every plug-in allocation counted.
    HeapLog apply(Workload &w, kvdsim::Simulator &sim, int *rc, int fail_at = 0)
    {
        agent::CaptureSink sink(agent::Level::Warn);
        const EthCmdProcFn entry = ethtest::plugin().entry();
        Counted counted(fail_at);
        *rc = ethbench::apply_once(entry, w, sim, sink);
        HeapLog log = counted.stop();
        warnings_ = sink.lines();
        return log;
    }

    // Exactly one 256-byte calloc per applied port, every one freed, and
    // nothing else.
    static void expect_one_buffer_per_port(const HeapLog &log, int ports)
    {
        EXPECT_EQ(log.allocations, ports);
        EXPECT_EQ(log.other_kind, 0) << "allocations other than calloc";
        for (int i = 0; i < log.allocations && i < HeapLog::kMax; ++i)
            EXPECT_EQ(log.sizes[i], 256) << "allocation " << i;
        EXPECT_EQ(log.frees, log.allocations);
        EXPECT_EQ(log.nlive, 0) << "left allocated";
        EXPECT_EQ(log.foreign_frees, 0);
    }

    std::vector<agent::LogLine> warnings_;
};

TEST_F(HeapTest, CallerOutsideThePluginIsNotCounted)
{
    Counted counted;
    void *p = std::malloc(256);
    void *q = std::calloc(1, 256);
    std::free(q);
    std::free(p);
    const HeapLog &log = counted.stop();
    EXPECT_EQ(log.allocations, 0);
    EXPECT_EQ(log.frees + log.foreign_frees, 0);
}

TEST_F(HeapTest, OneBufferPerPortWithNothingToChange)
{
    for (const int ports : {1, 4, 48}) {
        SCOPED_TRACE(std::to_string(ports) + " ports");
        Workload w(ports);
        kvdsim::Simulator sim(w.factory());
        sim.set_recording(false);
        ethbench::DefaultLevelSink quiet;
        ASSERT_EQ(ethbench::apply_once(ethtest::plugin().entry(), w, sim, quiet), 0);

        int rc = -1;
        const HeapLog log = apply(w, sim, &rc);
        ASSERT_EQ(rc, 0);
        expect_one_buffer_per_port(log, ports);
    }
}

TEST_F(HeapTest, OneBufferPerPortWhenEverythingChanges)
{
    constexpr int kPorts = 48;
    Workload w(kPorts);
    kvdsim::Simulator sim(w.factory());
    sim.set_recording(false);

    // From the factory state, then from one where every setting differs.
    int rc = -1;
    HeapLog log = apply(w, sim, &rc);
    ASSERT_EQ(rc, 0);
    expect_one_buffer_per_port(log, kPorts);

    sim.state() = ethbench::differing(sim.state());
    log = apply(w, sim, &rc);
    ASSERT_EQ(rc, 0);
    expect_one_buffer_per_port(log, kPorts);
}

TEST_F(HeapTest, PortsWithoutAProfileAllocateNothing)
{
    // Eight platform ports, four in the port table.
    Workload w(4);
    kvdsim::Simulator sim(kvdsim::ApState::factory(8));
    sim.set_recording(false);
    int rc = -1;
    const HeapLog log = apply(w, sim, &rc);
    ASSERT_EQ(rc, 0);
    expect_one_buffer_per_port(log, 4);
}

TEST_F(HeapTest, BufferIsFreedWhenTheVlanReadsFail)
{
    for (const char *fn : {"kvd_if_pgetVlanConfig", "kvd_if_pgetVirtualAttachedBridge"}) {
        SCOPED_TRACE(fn);
        Workload w(4);
        kvdsim::Simulator sim(w.factory());
        sim.set_recording(false);
        sim.add_fault({fn, 3, -5}); // port 2
        int rc = 0;
        const HeapLog log = apply(w, sim, &rc);
        EXPECT_EQ(rc, -1);
        // Ports 0 to 2 took their snapshot; port 3 was not reached.
        expect_one_buffer_per_port(log, 3);
    }
}

TEST_F(HeapTest, RefusedBufferEndsTheApplyWithoutLeaking)
{
    Workload w(4);
    kvdsim::Simulator sim(w.factory());
    sim.set_recording(false);
    int rc = 0;
    const HeapLog log = apply(w, sim, &rc, 2); // port 1's buffer
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(log.refused, 1);
    expect_one_buffer_per_port(log, 1);
    ASSERT_FALSE(warnings_.empty());
    EXPECT_NE(warnings_.front().text.find("Operation failed - out of memory"), std::string::npos)
        << warnings_.front().text;
}

} // namespace

#else

TEST(Heap, CountingNeedsThePlainBuild)
{
    GTEST_SKIP() << "a sanitizer replaces malloc in this build; the allocation counts run from the "
                    "plain build (ctest: plain_heap_stack)";
}

#endif
