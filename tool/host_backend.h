// A Linux host as a backend: the Linux platform library opened on a
// HOST.json.
#ifndef ETHCFG_HOST_BACKEND_H
#define ETHCFG_HOST_BACKEND_H

#include <memory>
#include <string>

#include "kvd_dispatch.h"
#include "platform_backend.h"

namespace ethcfg {

class HostBackend : public Backend {
public:
    // Throws std::runtime_error with the library's one-line message (it
    // names the file) when the host cannot be opened.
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
    bool is_host() const override { return true; }

    KvdLinuxStats stats() const;

private:
    const LinuxLibrary &lib_;
    KvdHandle handle_ = nullptr;
};

} // namespace ethcfg

#endif
