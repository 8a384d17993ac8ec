// A Linux host as a backend: the Linux platform library opened on a
// HOST.json.
#ifndef ETHCFG_HOST_BACKEND_H
#define ETHCFG_HOST_BACKEND_H

#include <memory>
#include <string>
#include <vector>

#include "kvd_dispatch.h"
#include "platform_backend.h"

namespace ethcfg {

class HostBackend : public Backend {
public:
    // Throws std::runtime_error with the library's one-line message (it
    // names the file) when the host cannot be opened. flags: those of
    // kvd_linux_open (KVD_LINUX_DRY_RUN for a plan).
    HostBackend(const LinuxLibrary &library, const std::string &host_file, int flags);
    ~HostBackend() override;
    HostBackend(const HostBackend &) = delete;
    HostBackend &operator=(const HostBackend &) = delete;

    const KvdApi &api() const override { return lib_.api().kvd; }
    KvdHandle handle() override { return handle_; }
    kvdsim::ApState read() override;
    // The library reads the per-port LLDP switch back from its store.
    bool commit(std::string *error) override;
    std::vector<std::string> notices() const override;
    std::vector<std::string> actions() const override;
    bool is_host() const override { return true; }

    KvdLinuxStats stats() const;

private:
    const LinuxLibrary &lib_;
    KvdHandle handle_ = nullptr;
};

// Whether an apply may change the host (kvd_linux_preflight): empty, or
// one line naming the file.
std::string preflight_host(const LinuxLibrary &library, const std::string &host_file);

// What down did: the daemons stopped (with pids) and the firewall table
// removed, and its error when it failed.
struct DownOutcome {
    bool ok = true;
    std::string error;
    std::vector<std::string> actions;
};
DownOutcome down_host(const LinuxLibrary &library, const std::string &host_file);

// What lock did (kvd_linux_lock): a line per port; status 0, 1 (a port
// left open or unknown, named in error) or 2 (HOST.json unusable).
struct LockOutcome {
    int status = 0;
    std::string error;
    std::vector<std::string> actions;
};
LockOutcome lock_host(const LinuxLibrary &library, const std::string &host_file, bool all);

// A JSON document the library writes about host_file
// (kvd_linux_status, kvd_linux_check_host). Throws std::runtime_error with
// the library's one line (it names the file) when it cannot.
using DocumentCall = int (*)(const char *, char *, int, int *, char *, int);
std::string library_document(const std::string &host_file, DocumentCall call);

} // namespace ethcfg

#endif
