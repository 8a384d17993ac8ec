#include "boot_lock.h"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "bridge_port.h"
#include "daemon_paths.h"
#include "host_config.h"
#include "port_settings.h"
#include "private_file.h"
#include "state_dir.h"
#include "store.h"

namespace kvdlinux {

namespace {

// Which ports to close; a reason when that is every port for want of a
// store to go by.
std::vector<bool> ports_to_lock(const HostConfig &cfg, const StateDir *dir, bool all, std::string *why_all)
{
    std::vector<bool> lock(cfg.ports.size(), true);
    if (all)
        return lock;
    if (dir == nullptr) {
        *why_all = "the state directory cannot be used";
        return lock;
    }
    if (faccessat(dir->fd(), kStoreName, F_OK, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        *why_all = "no store yet (" + cfg.state_dir + "/" + kStoreName + ")";
        return lock;
    }
    auto store = load_store(dir->fd(), cfg.state_dir, cfg.ports);
    if (!store.ok()) {
        *why_all = "the store cannot be read: " + store.error().message();
        return lock;
    }
    for (std::size_t i = 0; i < cfg.ports.size(); ++i)
        lock[i] = portaccess::is_authenticator(store->ports[i].dot1x.role);
    return lock;
}

} // namespace

Error lock_ports(const std::string &host_file, bool all, LockOutcome *out)
{
    auto cfg = load_host_config(host_file);
    if (!cfg.ok()) {
        out->host_unusable = true;
        return cfg.take_error();
    }
    std::vector<std::string> failed;
    // Taken as an apply takes it, so a lock never runs inside an apply;
    // made when missing (the boot's first step), so that the marks below
    // have a place.
    std::unique_ptr<StateDir> dir;
    auto opened = StateDir::open(cfg->state_dir, StateDir::Access::Create);
    if (opened.ok())
        dir = std::move(*opened);
    else
        failed.push_back("state_dir " + opened.error().message());

    std::string why_all;
    const std::vector<bool> lock = ports_to_lock(*cfg, dir.get(), all, &why_all);
    if (!why_all.empty())
        out->lines.push_back("every port locked: " + why_all);
    for (std::size_t i = 0; i < cfg->ports.size(); ++i) {
        const std::string &name = cfg->ports[i];
        if (!lock[i])
            continue;
        if (if_nametoindex(name.c_str()) == 0) {
            failed.push_back(name + ": no such interface");
            continue;
        }
        // Marked first: a port the lock reaches is always opened again by
        // the next commit that does not make it an authenticator port.
        if (dir) {
            const std::string mark = portaccess::boot_lock_mark(cfg->state_dir, name);
            if (auto err = kvdlinux::write_dir_file(dir->fd(), cfg->state_dir, mark, "locked\n");
                !err.empty())
                failed.push_back(std::string(name).append(": ").append(err));
        }
        if (portaccess::port_in_bridge(name) == false) {
            out->lines.push_back(name + " in no bridge (forwards nothing)");
            continue;
        }
        if (const Error e = portaccess::close_port(name, nullptr); !e.ok()) {
            failed.push_back(e.message());
            continue;
        }
        out->lines.push_back(name + " locked (learning off, forwarding entries removed)");
    }
    if (failed.empty())
        return Error();
    std::string text = host_file + ": ";
    for (std::size_t i = 0; i < failed.size(); ++i)
        text += (i == 0 ? "" : "; ") + failed[i];
    return Error(kInternal, text);
}

} // namespace kvdlinux
