/*
 * Fills KvdApi tables by looking each platform function up by name, either in the simulator found
 * past the executable's own definitions or in a Linux library opened by path. Resolver passes each
 * name to a dlsym-like lookup and stops at the first name that is missing, so callers check
 * missing() once, after all lookups. simulator_api builds its table on the first call and keeps
 * it. LinuxLibrary::open returns an object that owns the dlopen handle and closes it when
 * destroyed.
 */
#include "kvd_api.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace ethcfg {

namespace {

std::string last_dl_error()
{
    // dlerror returns the latest message and clears it, and returns null when nothing failed since
    // the last call.
    const char *e = dlerror();
    return e != nullptr ? e : "unknown error";
}

// Looks functions up by name through a dlsym-like find; remembers the
// first one that is missing.
template <class Find>
class Resolver {
public:
    explicit Resolver(Find find) : find_(find) {}

    template <class Fn>
    void operator()(Fn *&slot, const char *name)
    {
        // After a miss every later lookup is skipped, so missing() keeps the first missing name
        // and the remaining slots stay null.
        if (!missing_.empty())
            return;
        void *sym = find_(name);
        if (sym == nullptr)
            missing_ = name;
        else
            slot = reinterpret_cast<Fn *>(sym);
    }

    void kvd(KvdApi &api)
    {
#define ETHCFG_KVD_TAKE(name) (*this)(api.name, "kvd_" #name);
        ETHCFG_KVD_CALLS(ETHCFG_KVD_TAKE)
#undef ETHCFG_KVD_TAKE
        (*this)(api.is_error, "is_kvd_error");
        (*this)(api.error_text, "kvd_strerror");
    }

    // Empty while every function was found.
    const std::string &missing() const { return missing_; }

private:
    Find find_;
    std::string missing_;
};

} // namespace

const KvdApi &simulator_api()
{
    // RTLD_NEXT from code in the executable skips the executable's own
    // kvd_* and finds the next definition in load order: the simulator.
    static const KvdApi api = [] {
        KvdApi a;
        Resolver resolve([](const char *name) { return dlsym(RTLD_NEXT, name); });
        resolve.kvd(a);
        if (!resolve.missing().empty())
            throw std::runtime_error("the simulated platform library is not loaded (no " + resolve.missing() +
                                     ")");
        return a;
    }();
    return api;
}

std::unique_ptr<LinuxLibrary> LinuxLibrary::open(const std::string &path, std::string *error)
{
    // Clears any earlier message, so the text last_dl_error reads belongs to this dlopen.
    dlerror();
    // RTLD_NOW binds every symbol at load, so an unresolved reference fails here and not at a
    // later call. RTLD_LOCAL keeps the library's kvd_* out of global lookup.
    void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        *error = "cannot load the Linux platform library: " + last_dl_error(); // names the file
        return nullptr;
    }
    LinuxApi api;
    Resolver resolve([dl](const char *name) { return dlsym(dl, name); });
    resolve.kvd(api.kvd);
    resolve(api.open, "kvd_linux_open");
    resolve(api.commit, "kvd_linux_commit");
    resolve(api.notice, "kvd_linux_notice");
    resolve(api.stats, "kvd_linux_stats");
    resolve(api.close, "kvd_linux_close");
    resolve(api.down, "kvd_linux_down");
    resolve(api.lldp_port_enabled, "kvd_linux_lldp_port_enabled");
    resolve(api.state_dir, "kvd_linux_state_dir");
    resolve(api.action, "kvd_linux_action");
    resolve(api.preflight, "kvd_linux_preflight");
    resolve(api.down_actions, "kvd_linux_down_actions");
    resolve(api.status, "kvd_linux_status");
    resolve(api.check_host, "kvd_linux_check_host");
    resolve(api.check_value, "kvd_linux_check_value");
    resolve(api.lock, "kvd_linux_lock");
    if (!resolve.missing().empty()) {
        *error = "the Linux platform library " + path + " has no " + resolve.missing();
        // No LinuxLibrary owns the handle yet, so it is closed here before returning.
        dlclose(dl);
        return nullptr;
    }
    return std::unique_ptr<LinuxLibrary>(new LinuxLibrary(dl, api));
}

LinuxLibrary::~LinuxLibrary() { dlclose(dl_); }

std::string default_linux_library_path()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without /proc, the relative path is resolved by dlopen against the current directory.
    if (ec)
        return "linux/libkvd.so";
    return (exe.parent_path() / "linux" / "libkvd.so").string();
}

} // namespace ethcfg
