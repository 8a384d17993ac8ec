// The tunnel interfaces of HOST.json `tunnels` in the kernel: what they
// are (read from a link dump), what must be done to bring them to HOST.json
// (a list of actions, decided apart from doing), and the doing. A tunnel
// lives in its bridge while the bridge exists; the backend made it, so it
// is recorded (STATE_DIR/tunnels) before it is made, and removed when its
// bridge number leaves HOST.json or at down.
#ifndef KVD_LINUX_TUNNELS_H
#define KVD_LINUX_TUNNELS_H

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "tunnel_config.h"

struct nlattr;
struct nl_msg;

namespace kvdlinux {

class Kernel;
struct HostConfig;
struct Link;

// The record of the tunnels the backend made, in the state directory.
inline constexpr const char *kTunnelRecord = "tunnels";

// A link's IFLA_INFO_DATA as a tunnel, for kinds "vxlan" and "gretap";
// nothing for other kinds or IPv6 tunnels.
std::optional<TunnelSpec> read_tunnel_data(const std::string &kind, nlattr *data);

// The RTM_NEWLINK request that creates the tunnel `name` with its MTU, in
// the bridge master_index, administratively up. 0 or a status.
int tunnel_create_request(const std::string &name, const TunnelSpec &settings, int mtu, int master_index,
                          nl_msg **msg);

// The MTU a bridge number's tunnel should have: 1500 where the underlay
// toward its remote carries 1500 plus the tunnel's overhead, else what it
// carries. Asks the kernel for the route to each remote (one request each).
struct TunnelMtu {
    int mtu = kClientMtu;
    int underlay_mtu = 0;     // 0: no route to the remote
    std::string underlay_dev; // the route's interface
};
std::map<int, TunnelMtu> tunnel_mtus(const HostConfig &cfg, const Kernel &kernel, unsigned long *requests);

struct TunnelAction {
    enum class Op {
        kRemove,       // delete the tunnel `name`
        kCreate,       // make `name` as `settings`, MTU `mtu`, in `bridge`, up
        kSetMtu,       // the tunnel's MTU to `mtu`
        kAttach,       // into `bridge`
        kSetUp,        // administratively up
        kSetBridgeMtu, // `bridge`'s MTU to `mtu` (lowered for a narrow underlay, or back)
    };
    Op op = Op::kCreate;
    std::string name;
    std::string bridge;
    TunnelSpec settings;
    int mtu = 0;

    // The host action's line ("tunnel tun16 created (...) in br-tun0").
    std::string text() const;
    // The line of its failure with status.
    std::string failure(int status) const;
};

// What brings the tunnels to HOST.json, in order: first the tunnels that
// must go (recorded ones whose bridge number left HOST.json, and ones that
// differ from their entry, to be made again), then per entry whose bridge
// exists the creation or the repairs. With `only`, that bridge number's
// entry alone and no removal of others.
std::vector<TunnelAction> tunnel_actions(const HostConfig &cfg, const Kernel &kernel,
                                         const std::set<std::string> &recorded,
                                         const std::map<int, TunnelMtu> &mtus,
                                         std::optional<int> only = std::nullopt);

// settings as the kernel reports them back (GRETAP has no UDP port).
TunnelSpec as_reported(TunnelSpec settings);

// Whether link is the tunnel settings describes (kind and parameters).
bool tunnel_is(const Link &link, const TunnelSpec &settings);

// Whether the bridge number's tunnel is as HOST.json says (true when the
// number has no entry, or its bridge does not exist).
bool tunnel_in_place(const HostConfig &cfg, const Kernel &kernel, const std::map<int, TunnelMtu> &mtus,
                     int bridge);

// Carries the actions out through the kernel (whose dry run changes only
// its model). `remember` is called with a tunnel's name before it is made
// and `forget` after it is removed (the record). A failed action skips the
// rest of its tunnel's; every failure is returned, joined by "; ".
// `done` gets each action's line once it worked.
template <class Remember, class Forget>
Error run_tunnel_actions(Kernel &kernel, const std::vector<TunnelAction> &actions, Remember remember,
                         Forget forget, std::vector<std::string> *done);

// The record: one tunnel name a line.
std::set<std::string> read_tunnel_record(int dirfd);
Error write_tunnel_record(int dirfd, const std::string &dir, const std::set<std::string> &names);

// down: removes every recorded tunnel and every tunnel HOST.json names that
// exists as a VXLAN or GRETAP link, then the record. One line per removal.
Error remove_tunnels(const HostConfig &cfg, int dirfd, std::vector<std::string> *done);

// One action, for run_tunnel_actions. 0 or a status.
int run_tunnel_action(Kernel &kernel, const TunnelAction &action);

template <class Remember, class Forget>
Error run_tunnel_actions(Kernel &kernel, const std::vector<TunnelAction> &actions, Remember remember,
                         Forget forget, std::vector<std::string> *done)
{
    std::string failures;
    std::string failed_name;
    for (const TunnelAction &a : actions) {
        if (a.name == failed_name)
            continue;
        Error e;
        if (a.op == TunnelAction::Op::kCreate)
            e = remember(a.name);
        if (e.ok()) {
            const int st = run_tunnel_action(kernel, a);
            if (st != kOk)
                e = Error(st, a.failure(st));
        }
        if (e.ok() && a.op == TunnelAction::Op::kRemove)
            e = forget(a.name);
        if (!e.ok()) {
            failed_name = a.name;
            failures += (failures.empty() ? "" : "; ") + e.message();
            continue;
        }
        if (done != nullptr)
            done->push_back(a.text());
    }
    return failures.empty() ? Error() : Error(kInternal, failures);
}

} // namespace kvdlinux

#endif
