#include "status_read.h"

#include "bridge_port.h"
#include "ctrl_client.h"
#include "daemon_paths.h"
#include "down_marker.h"
#include "host.h"
#include "host_config.h"
#include "private_file.h"
#include "process.h"
#include "state_dir.h"
#include "status_check.h"
#include "status_clients.h"
#include "status_lldp.h"
#include "status_mab.h"
#include "status_proxy.h"
#include "status_radius.h"
#include "status_tunnels.h"
#include "store.h"
#include "vlan_assignment.h"

#include <algorithm>
#include <map>
#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <optional>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kvdlinux::status {

namespace {

// The control sockets answer within milliseconds; a daemon that takes
// longer is reported as not answering.
constexpr int kCtrlTimeoutMs = 1000;

// A control socket whose daemon is stopped fills up; a send to it would
// wait for room for good.
constexpr int kCtrlSendTimeoutMs = 1000;

// Connects to a daemon's control socket with bounded sends (the replies
// are bounded by each request's timeout).
bool open_ctrl(portaccess::CtrlClient &ctrl, const std::string &path)
{
    if (!ctrl.open(path))
        return false;
    timeval tv{kCtrlSendTimeoutMs / 1000, static_cast<suseconds_t>(kCtrlSendTimeoutMs % 1000) * 1000};
    return setsockopt(ctrl.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// A daemon's pid by the backend's own identity rule (its record in the
// private state directory open as dirfd, the recorded start time and
// executable); 0 when it does not run.
int recorded_pid(int dirfd, const std::string &record)
{
    return static_cast<int>(kvdlinux::daemon_pid(dirfd, record));
}

struct Links {
    nl_sock *sock = nullptr;
    nl_cache *cache = nullptr;
    Links()
    {
        sock = nl_socket_alloc();
        if (sock && nl_connect(sock, NETLINK_ROUTE) == 0)
            rtnl_link_alloc_cache(sock, AF_UNSPEC, &cache);
    }
    ~Links()
    {
        if (cache)
            nl_cache_free(cache);
        if (sock)
            nl_socket_free(sock);
    }
    Links(const Links &) = delete;
    Links &operator=(const Links &) = delete;

    void fill(Port &p) const
    {
        if (!cache)
            return;
        rtnl_link *link = rtnl_link_get_by_name(cache, p.name.c_str());
        if (!link)
            return;
        p.present = true;
        p.admin_up = (rtnl_link_get_flags(link) & IFF_UP) != 0;
        p.carrier = rtnl_link_get_carrier(link) != 0;
        if (const int master = rtnl_link_get_master(link); master > 0) {
            char name[IF_NAMESIZE] = {};
            if (rtnl_link_i2name(cache, master, name, sizeof name))
                p.bridge = name;
        }
        rtnl_link_put(link);
    }
};

void read_authenticator(const std::string &state_dir, int dirfd, Port &p)
{
    portaccess::BridgePort bp;
    if (bp.open(p.name).empty()) {
        p.locked = bp.locked();
        const auto added = bp.read_entries(true);
        for (const portaccess::Mac &mac : bp.forwarding()) {
            p.forwarding.push_back(portaccess::mac_text(mac));
            // Not known to be added: counted as learned.
            if (!added || std::find(added->begin(), added->end(), mac) == added->end())
                p.learned.push_back(portaccess::mac_text(mac));
        }
    }
    portaccess::CtrlClient ctrl;
    const auto paths = portaccess::daemon_paths(state_dir, portaccess::Daemon::kHostapd, p.name);
    if (!open_ctrl(ctrl, paths.ctrl))
        return;
    if (auto stations = read_clients(ctrl, kCtrlTimeoutMs)) {
        p.clients_known = true;
        p.stations = std::move(*stations);
        for (const Client &c : p.stations)
            if (c.authorized)
                p.clients.push_back(c.mac);
    }
    add_mac_bypass_clients(state_dir, p);
    add_radius_faults(state_dir, dirfd, ctrl, kCtrlTimeoutMs, p);
    if (const auto a = kvdlinux::vlan_assignment(state_dir, p.name)) {
        p.assigned_vlan = a->vid;
        p.guest_vlan = a->guest;
    }
}

void read_supplicant(const std::string &state_dir, Port &p)
{
    Supplicant s;
    portaccess::CtrlClient ctrl;
    const auto paths = portaccess::daemon_paths(state_dir, portaccess::Daemon::kWpaSupplicant, p.name);
    // What the running supplicant was given: its file, not the host file
    // as it may read now.
    std::string conf;
    s.server_verified =
        kvdlinux::read_small_file(paths.config, conf) && conf.find("\n\tca_cert=\"") != std::string::npos;
    s.server_name_checked = s.server_verified && conf.find("\n\tdomain_match=\"") != std::string::npos;
    if (open_ctrl(ctrl, paths.ctrl)) {
        if (auto reply = ctrl.request("STATUS", kCtrlTimeoutMs)) {
            s.answered = true;
            s.port_status = portaccess::reply_value(*reply, "suppPortStatus");
            s.pae_state = portaccess::reply_value(*reply, "Supplicant PAE state");
            s.eap_state = portaccess::reply_value(*reply, "EAP state");
            s.eap_method = portaccess::reply_value(*reply, "selectedMethod");
        }
    }
    p.supplicant = s;
}

void add_port_daemon(Host &h, int dirfd, portaccess::Daemon d, const std::string &port, bool wanted)
{
    const auto paths = portaccess::daemon_paths(h.state_dir, d, port);
    const int pid = recorded_pid(dirfd, paths.pid.substr(paths.pid.rfind('/') + 1));
    if (pid > 0 || wanted)
        h.daemons.push_back(Daemon{portaccess::daemon_name(d), port, pid, wanted});
}

} // namespace

const char *role_name(int role)
{
    switch (role) {
    case 0:
    case 1: return "open";
    case 2: return "authenticator";
    case 3: return "authenticator (multi-host)";
    case 4: return "supplicant";
    default: return "unknown";
    }
}

namespace {

using Neighbors = std::optional<std::map<std::string, std::vector<Neighbor>>>;

// A port as the kernel, its daemons and lldpd show it; role as stored.
Port read_port(const Host &h, int dirfd, const Links &links, const Neighbors &neighbors,
               const std::string &name, int role)
{
    Port p;
    p.name = name;
    links.fill(p);
    p.role = role;
    p.role_name = role_name(p.role);
    if (p.present && (p.role == 2 || p.role == 3))
        read_authenticator(h.state_dir, dirfd, p);
    else if (p.present && p.role == 4)
        read_supplicant(h.state_dir, p);
    if (neighbors) {
        if (auto it = neighbors->find(p.name); it != neighbors->end())
            p.neighbors = it->second;
    }
    return p;
}

void add_port_daemons(Host &h, int dirfd)
{
    // One hostapd and one authorizer serve every authenticator port.
    const bool any_auth =
        std::any_of(h.ports.begin(), h.ports.end(), [](const Port &p) { return p.role == 2 || p.role == 3; });
    add_port_daemon(h, dirfd, portaccess::Daemon::kHostapd, "", any_auth);
    add_port_daemon(h, dirfd, portaccess::Daemon::kPortAuth, "", any_auth);
    for (const Port &p : h.ports) {
        // An authenticator port hostapd does not answer for: its part of
        // hostapd does not run.
        if ((p.role == 2 || p.role == 3) && !p.clients_known)
            h.daemons.push_back(
                Daemon{portaccess::daemon_name(portaccess::Daemon::kHostapd), p.name, 0, true});
        add_port_daemon(h, dirfd, portaccess::Daemon::kWpaSupplicant, p.name, p.role == 4);
    }
}

// After `ethcfg down` nothing should run until the next apply: a daemon
// that does not run is neither a row nor a problem, and one that runs is
// shown as not needed.
void mark_down(Host &h)
{
    h.down = ::access((h.state_dir + "/" + kvdlinux::kDownMarker).c_str(), F_OK) == 0;
    if (!h.down)
        return;
    std::erase_if(h.daemons, [](const Daemon &d) { return d.pid == 0; });
    for (Daemon &d : h.daemons)
        d.wanted = false;
}

// The backend opens a host only when every port exists. When one is
// missing, the rest is still worth seeing: the ports from HOST.json, the
// settings from the store (read only), the kernel, daemons and lldpd as
// they are, and the missing ports listed as problems.
std::optional<Host> read_with_absent_ports(const std::string &host_file)
{
    const auto cfg = kvdlinux::load_host_config(host_file);
    if (!cfg.ok())
        return std::nullopt;
    Links links;
    std::vector<std::string> absent;
    for (const std::string &name : cfg->ports) {
        Port probe;
        probe.name = name;
        links.fill(probe);
        if (!probe.present)
            absent.push_back(name);
    }
    if (absent.empty())
        return std::nullopt; // the open failed for another reason
    Host h;
    h.host_file = host_file;
    h.state_dir = cfg->state_dir;
    const auto store = kvdlinux::load_store(h.state_dir, cfg->ports);
    if (!store.ok())
        return std::nullopt;
    // Opened as the backend's read-only open does: a directory that is
    // missing, or that others may write, vouches for no record, so nothing
    // reads as running.
    auto opened = kvdlinux::StateDir::open(h.state_dir, kvdlinux::StateDir::Access::Inspect);
    const std::unique_ptr<kvdlinux::StateDir> state = opened.ok() ? std::move(*opened) : nullptr;
    const int dirfd = state ? state->fd() : -1;
    Neighbors neighbors = lldp_neighbors(h.state_dir + "/lldpd.socket");
    h.lldp_known = neighbors.has_value();
    bool any_cache = false;
    for (const auto &ps : store->ports) {
        h.ports.push_back(read_port(h, dirfd, links, neighbors, ps.name, ps.dot1x.role));
        any_cache = any_cache || ps.dnscache == 1;
    }
    h.daemons.push_back(Daemon{"lldpd", "", recorded_pid(dirfd, "lldpd.pid"), store->lldp.enabled == 1});
    h.daemons.push_back(Daemon{"dnsmasq", "", recorded_pid(dirfd, "dnsmasq.pid"), any_cache});
    add_port_daemons(h, dirfd);
    add_radius_proxy(h, dirfd);
    add_tunnels(h);
    mark_down(h);
    h.problems = find_problems(h);
    for (const std::string &name : absent)
        h.problems.push_back("port " + name + ": not in this network namespace (HOST.json lists it)");
    return h;
}

Host read_opened(const kvdlinux::Host &host)
{
    Host h;
    h.host_file = host.config().file;
    h.state_dir = host.config().state_dir;
    // The directory as the read-only open checked it; -1: none, nothing runs.
    const int dirfd = host.state_dir_fd();

    Links links;
    Neighbors neighbors = lldp_neighbors(h.state_dir + "/lldpd.socket");
    h.lldp_known = neighbors.has_value();
    bool any_cache = false;
    for (int i = 0; i < host.num_ports(); ++i) {
        const int role = host.store().ports[static_cast<std::size_t>(i)].dot1x.role;
        h.ports.push_back(read_port(h, dirfd, links, neighbors, host.port_name(i), role));
        any_cache = any_cache || host.dnscache(i) == 1;
    }

    // A daemon found stopped at the open makes its settings read as off;
    // the open's notice still says it should run.
    bool lldpd_stopped = false;
    bool dnsmasq_stopped = false;
    for (const std::string &n : host.notices()) {
        lldpd_stopped = lldpd_stopped || n.starts_with("lldpd should run");
        dnsmasq_stopped = dnsmasq_stopped || n.starts_with("dnsmasq should run");
    }
    h.daemons.push_back(
        Daemon{"lldpd", "", recorded_pid(dirfd, "lldpd.pid"), host.lldp_enabled() == 1 || lldpd_stopped});
    h.daemons.push_back(
        Daemon{"dnsmasq", "", recorded_pid(dirfd, "dnsmasq.pid"), any_cache || dnsmasq_stopped});
    add_port_daemons(h, dirfd);
    add_radius_proxy(h, dirfd);
    add_tunnels(h);
    mark_down(h);
    h.problems = find_problems(h);
    return h;
}

} // namespace

kvdlinux::Result<Host> read_status(const std::string &host_file)
{
    auto opened = kvdlinux::Host::open(host_file, KVD_LINUX_READ_ONLY);
    if (opened.ok())
        return read_opened(**opened);
    if (auto h = read_with_absent_ports(host_file))
        return std::move(*h);
    return opened.take_error();
}

} // namespace kvdlinux::status
