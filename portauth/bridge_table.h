// What the authorizer needs of a bridge port: its lock and its forwarding
// entries. The kernel's is BridgePort (rtnetlink); tests give a port whose
// requests fail on demand.
#ifndef PORTAUTH_BRIDGE_TABLE_H
#define PORTAUTH_BRIDGE_TABLE_H

#include "bridge_port.h"

#include <optional>
#include <string>
#include <vector>

namespace portauth {

class BridgeTable {
public:
    virtual ~BridgeTable() = default;
    virtual const std::string &ifname() const = 0;
    // Each: empty when done, else one line.
    virtual std::string set_locked(bool locked) = 0;
    virtual std::optional<bool> locked() = 0;
    virtual std::string add_client(const portaccess::Mac &mac) = 0;
    virtual std::string remove_client(const portaccess::Mac &mac) = 0;
    virtual std::string forget_all() = 0;
    virtual std::optional<std::vector<portaccess::Mac>> read_entries(bool static_only) = 0;
};

class KernelBridgeTable : public BridgeTable {
public:
    explicit KernelBridgeTable(portaccess::BridgePort &port) : port_(port) {}
    const std::string &ifname() const override { return port_.ifname(); }
    std::string set_locked(bool locked) override { return port_.set_locked(locked); }
    std::optional<bool> locked() override { return port_.locked(); }
    std::string add_client(const portaccess::Mac &mac) override { return port_.add_client(mac); }
    std::string remove_client(const portaccess::Mac &mac) override { return port_.remove_client(mac); }
    std::string forget_all() override { return port_.forget_all(); }
    std::optional<std::vector<portaccess::Mac>> read_entries(bool static_only) override
    {
        return port_.read_entries(static_only);
    }

private:
    portaccess::BridgePort &port_;
};

} // namespace portauth

#endif
