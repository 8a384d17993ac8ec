// The kernel's links through rtnetlink (libnl): one dump at the start of
// each transaction, then a model kept current after our own changes, so
// that reads cost no system call. Never runs ip or bridge.
#ifndef KVD_LINUX_KERNEL_H
#define KVD_LINUX_KERNEL_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tunnel_config.h"
#include "vlan_requests.h"

struct nl_sock;
struct nl_msg;

namespace kvdlinux {

struct Link {
    int index = 0;
    std::string name;
    unsigned flags = 0; // IFF_*
    int master = 0;     // ifindex of the master, 0 for none
    std::string kind;   // IFLA_INFO_KIND ("bridge", "veth", ...), "" when none
    std::string mac;    // "aa:bb:..", "" when none
    int mtu = 0;
    // A VXLAN or GRETAP link's parameters (tunnels.h).
    std::optional<TunnelSpec> tunnel;
    // Bridges only: IFLA_BR_VLAN_FILTERING, and the PVID a joining port gets.
    bool vlan_filtering = false;
    int default_pvid = 0;
    // Where the kernel filters VLANs: the port's (or bridge's own) VLANs
    // from the AF_BRIDGE dump; empty for a link in no bridge.
    VlanTable vlans;
    // A bridge port's locked flag (IFLA_BRPORT_LOCKED in the link's slave
    // data); nullopt where the kernel does not report it.
    std::optional<bool> port_locked;
    bool up() const;
};

enum class VlanFiltering { Unknown, Supported, Missing };

// What the running kernel's own configuration (/proc/config.gz) says of
// bridge VLAN filtering; Unknown when the kernel does not publish it. For
// a dry run, which cannot learn it from a refused request.
VlanFiltering kernel_config_vlan_filtering();

class Kernel {
public:
    Kernel() = default;
    ~Kernel();
    Kernel(const Kernel &) = delete;
    Kernel &operator=(const Kernel &) = delete;

    // Connects and dumps every link. 0 or a netlink status.
    int open();
    // Forgets the model and dumps every link again (connecting first when
    // open was not called). 0 or a netlink status.
    int refresh();

    const Link *find(const std::string &name) const;
    const Link *by_index(int index) const;
    // The link as the kernel last reported it (the last dump or read),
    // whatever the model made of it since; null when it had none.
    const Link *seen(const std::string &name) const;
    const Link *seen_by_index(int index) const;

    // Sets or clears IFF_UP. 0 or a status.
    int set_up(int index, bool up);
    // Makes master_index the master of index. 0 or a status.
    int set_master(int index, int master_index);
    // Creates a bridge, administratively up, and adds it to the model.
    int create_bridge(const std::string &name);
    // Creates a tunnel interface (tunnels.h builds the request), in the
    // bridge master_index, up, and adds it to the model.
    int create_tunnel(const std::string &name, const TunnelSpec &settings, int mtu, int master_index);
    // Deletes a link and drops it from the model.
    int delete_link(int index);
    int set_mtu(int index, int mtu);
    // Sends a prepared request and waits for its ACK. 0 or a status.
    int send(const NetlinkBytes &request);
    // Reads one link again, after something other than this model changed
    // it (a daemon, another socket). 0 or a status.
    int refresh(const std::string &name) { return fetch(name); }
    // Switches a bridge's VLAN filtering. 0 or a status.
    int set_vlan_filtering(int bridge_index, bool on);
    // Brings the VLANs of a bridge port (self: of the bridge device
    // itself) to want: new ones first, then the removals. The model
    // follows each accepted request. 0 or the first refused request's
    // status.
    int set_vlans(int index, bool self, const VlanTable &want);

    // Whether the kernel has bridge VLAN filtering: seen in a bridge's
    // IFLA_INFO_DATA (IFLA_BR_VLAN_DEFAULT_PVID exists only with
    // CONFIG_BRIDGE_VLAN_FILTERING), or learnt from a refused request.
    VlanFiltering vlan_filtering() const { return vlan_filtering_; }
    void set_vlan_filtering(VlanFiltering v) { vlan_filtering_ = v; }

    unsigned long requests() const { return requests_; }

    // Model only: the changes above are made to the model only, no
    // request is sent (the sets of a transaction; the commit's plan then
    // sends them); the dumps and reads still go to the kernel.
    void set_model_only(bool on) { model_only_ = on; }
    bool model_only() const { return model_only_; }

    // Used by the receive callback.
    void take(const Link &link, bool has_vlan_pvid, bool is_bridge_data);
    void take_vlans(int index, const VlanTable &vlans);

private:
    int dump();
    int dump_vlans();
    int send_sync(nl_msg *msg);
    int fetch(const std::string &name);

    nl_sock *sock_ = nullptr;
    std::map<int, Link> links_;
    std::map<std::string, int> by_name_;
    std::map<int, Link> seen_; // as last read
    std::map<std::string, int> seen_names_;
    VlanFiltering vlan_filtering_ = VlanFiltering::Unknown;
    unsigned long requests_ = 0;
    bool model_only_ = false;
    int next_model_index_ = 1 << 30; // ifindexes of bridges made in the model only
};

} // namespace kvdlinux

#endif
