// What the authorizer needs of a bridge port: its bridge and flags, the
// bridge's forwarding entries and link-local learning, as the kernel holds
// them. The kernel's is BridgePort (rtnetlink); tests give a port whose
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
    virtual int ifindex() const = 0;
    // Each: empty when done, else one line.
    virtual std::string set_flags(bool locked, bool learning, bool mab) = 0;
    virtual std::optional<kvdlinux::portaccess::PortFlags> flags() = 0;
    virtual std::optional<bool> no_link_local_learning() = 0;
    virtual std::string set_no_link_local_learning() = 0;
    virtual std::string add_client(const kvdlinux::portaccess::Mac &mac) = 0;
    virtual std::string remove_client(const kvdlinux::portaccess::Mac &mac) = 0;
    virtual std::string forget_all() = 0;
    // Out of its bridge: it forwards nothing.
    virtual std::string detach() = 0;
    // The port's entries that forward (locked ones left out).
    virtual std::optional<std::vector<kvdlinux::portaccess::Mac>> read_entries(bool static_only) = 0;
    // Every entry of the port's bridge, on any of its ports.
    virtual std::optional<std::vector<kvdlinux::portaccess::FdbEntry>> bridge_entries() = 0;
};

class KernelBridgeTable : public BridgeTable {
public:
    explicit KernelBridgeTable(kvdlinux::portaccess::BridgePort &port) : port_(port) {}
    const std::string &ifname() const override { return port_.ifname(); }
    int ifindex() const override { return port_.ifindex(); }
    std::string set_flags(bool locked, bool learning, bool mab) override
    {
        return port_.set_flags(locked, learning, mab);
    }
    std::optional<kvdlinux::portaccess::PortFlags> flags() override { return port_.flags(); }
    std::optional<bool> no_link_local_learning() override { return port_.no_link_local_learning(); }
    std::string set_no_link_local_learning() override { return port_.set_no_link_local_learning(); }
    std::string add_client(const kvdlinux::portaccess::Mac &mac) override { return port_.add_client(mac); }
    std::string remove_client(const kvdlinux::portaccess::Mac &mac) override
    {
        return port_.remove_client(mac);
    }
    std::string forget_all() override { return port_.forget_all(); }
    std::string detach() override { return port_.detach(); }
    std::optional<std::vector<kvdlinux::portaccess::Mac>> read_entries(bool static_only) override
    {
        return port_.read_entries(static_only);
    }
    std::optional<std::vector<kvdlinux::portaccess::FdbEntry>> bridge_entries() override
    {
        return port_.bridge_entries();
    }

private:
    kvdlinux::portaccess::BridgePort &port_;
};

} // namespace portauth

#endif
