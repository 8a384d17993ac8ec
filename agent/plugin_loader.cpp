// Loads a plug-in and finds its entry by the exported name.
#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <system_error>

#include "apcfg_host.h"

namespace agent {

namespace {

std::string last_dl_error()
{
    const char *e = dlerror();
    return e ? e : "unknown error";
}

} // namespace

Plugin::Plugin(void *dl, EthCmdProcFn fn, std::string path) : dl_(dl), entry_(fn), path_(std::move(path)) {}

Plugin::~Plugin() { dlclose(dl_); }

std::unique_ptr<Plugin> Plugin::open(const std::string &path, std::string *error)
{
    // Clears any stale error, so the message read after a failed dlopen belongs to this call.
    dlerror();
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at
    // the first call.
    void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        if (error)
            *error = "cannot load plug-in " + path + ": " + last_dl_error();
        return nullptr;
    }
    // Cleared again so a failed lookup reports dlsym's own message, not one left by dlopen.
    dlerror();
    void *sym = dlsym(dl, ETH_CMD_PROC_SYMBOL);
    if (!sym) {
        if (error)
            *error = "plug-in " + path + " has no " ETH_CMD_PROC_SYMBOL ": " + last_dl_error();
        // On failure the handle is closed here; on success the Plugin takes it and its destructor
        // closes it.
        dlclose(dl);
        return nullptr;
    }
    auto entry = reinterpret_cast<EthCmdProcFn>(sym);
    return std::unique_ptr<Plugin>(new Plugin(dl, entry, path));
}

void *Plugin::symbol(const char *name) const
{
    if (!name)
        return nullptr;
    void *sym = dlsym(dl_, name);
    if (!sym)
        return nullptr;
    // dlsym also searches the plug-in's dependencies; only its own exports
    // count.
    link_map *own = nullptr;
    link_map *found = nullptr;
    Dl_info info;
    // dlinfo gives the plug-in's own link map and dladdr1 the map of the object defining the
    // symbol; a mismatch means a dependency exported it.
    if (dlinfo(dl_, RTLD_DI_LINKMAP, &own) != 0 ||
        dladdr1(sym, &info, reinterpret_cast<void **>(&found), RTLD_DL_LINKMAP) == 0 || found != own)
        return nullptr;
    return sym;
}

std::string default_plugin_path()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without the executable's location, leave the search to the loader.
    if (ec)
        return "libeth_plugin.so";
    return (exe.parent_path() / "libeth_plugin.so").string();
}

} // namespace agent
