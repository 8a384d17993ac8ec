/*
 * Builds a status Host by asking the Linux library, through a read-only HostBackend, for the ports
 * and their 802.1X roles. Each port is then filled from netlink link state, its bridge port lock,
 * the hostapd or wpa_supplicant control socket, and lldpd's neighbors. Finally the daemons are
 * listed: lldpd and dnsmasq first, then each per-port daemon whose pid record shows it running or
 * whose role needs it. A link, socket or daemon that cannot be read leaves its fields at their
 * defaults, while a missing or non-string state_dir throws.
 */
#include "status_read.h"

#include "bridge_port.h"
#include "ctrl_client.h"
#include "daemon_paths.h"
#include "host_backend.h"
#include "private_file.h"
#include "process.h"
#include "status_lldp.h"

#include <fstream>
#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace ethcfg::status {

namespace {

// The control sockets answer within milliseconds; a daemon that takes
// longer is reported as not answering.
constexpr int kCtrlTimeoutMs = 1000;

// STATE_DIR from HOST.json, made absolute against the file's folder as
// the backend does.
std::string state_dir_of(const std::string &host_file)
{
    std::ifstream in(host_file);
    // Passing false as the third argument makes parsing return a discarded value instead of
    // throwing, so an unreadable or malformed file ends in the single error below.
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("state_dir") || !doc["state_dir"].is_string())
        throw std::runtime_error(host_file + ": no \"state_dir\"");
    std::string dir = doc["state_dir"].get<std::string>();
    // A relative dir is joined to the folder of HOST.json: etc/host.json with state_dir run gives
    // etc/run, and a bare host.json gives ./run.
    if (!dir.empty() && dir[0] != '/') {
        const auto slash = host_file.rfind('/');
        dir = (slash == std::string::npos ? std::string(".") : host_file.substr(0, slash)) + "/" + dir;
    }
    return dir;
}

// A daemon's pid by the backend's own identity rule (its record in the
// private state directory, the recorded start time and executable); 0 when
// it does not run.
int recorded_pid(const std::string &state_dir, const std::string &record)
{
    return static_cast<int>(kvdlinux::daemon_pid(state_dir, record));
}

struct Links {
    nl_sock *sock = nullptr;
    nl_cache *cache = nullptr;
    // A failed allocation or connect leaves cache null, and fill then leaves every port not
    // present.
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
    // A copy would free the same socket and cache twice.
    Links(const Links &) = delete;
    Links &operator=(const Links &) = delete;

    void fill(Port &p) const
    {
        if (!cache)
            return;
        // The link found by name holds a reference that rtnl_link_put below releases.
        rtnl_link *link = rtnl_link_get_by_name(cache, p.name.c_str());
        if (!link)
            return;
        p.present = true;
        p.admin_up = (rtnl_link_get_flags(link) & IFF_UP) != 0;
        p.carrier = rtnl_link_get_carrier(link) != 0;
        // A positive master index is the device this link is enslaved to; its name is looked up in
        // the same cache and reported as the bridge.
        if (const int master = rtnl_link_get_master(link); master > 0) {
            char name[IF_NAMESIZE] = {};
            if (rtnl_link_i2name(cache, master, name, sizeof name))
                p.bridge = name;
        }
        rtnl_link_put(link);
    }
};

void read_authenticator(const std::string &state_dir, Port &p)
{
    portaccess::BridgePort bp;
    // open returns empty text on success, so locked is set only when the bridge port opened;
    // otherwise it stays unknown.
    if (bp.open(p.name).empty())
        p.locked = bp.locked();
    portaccess::CtrlClient ctrl;
    const auto paths = portaccess::daemon_paths(state_dir, portaccess::Daemon::kHostapd, p.name);
    // Without hostapd's control socket, clients_known stays false, which the report shows as does
    // not answer.
    if (!ctrl.open(paths.ctrl))
        return;
    if (auto stations = portaccess::authorized_stations(ctrl)) {
        p.clients_known = true;
        p.clients.assign(stations->begin(), stations->end());
    }
}

void read_supplicant(const std::string &state_dir, Port &p)
{
    Supplicant s;
    portaccess::CtrlClient ctrl;
    const auto paths = portaccess::daemon_paths(state_dir, portaccess::Daemon::kWpaSupplicant, p.name);
    if (ctrl.open(paths.ctrl)) {
        // If the socket does not open or the STATUS request gets no reply within kCtrlTimeoutMs,
        // answered stays false. The Supplicant is still attached, so the port is still reported as
        // a supplicant.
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

void add_port_daemon(Host &h, portaccess::Daemon d, const std::string &port, bool wanted)
{
    const auto paths = portaccess::daemon_paths(h.state_dir, d, port);
    // The pid record is looked up by file name alone, the part of the daemon's pid path after the
    // last slash.
    const int pid = recorded_pid(h.state_dir, paths.pid.substr(paths.pid.rfind('/') + 1));
    // A daemon is listed only if it runs or should run; one that does neither is left out.
    if (pid > 0 || wanted)
        h.daemons.push_back(Daemon{portaccess::daemon_name(d), port, pid, wanted});
}

} // namespace

const char *role_name(int role)
{
    // Roles 0 and 1 both read as open.
    switch (role) {
    case 0:
    case 1: return "open";
    case 2: return "authenticator";
    case 3: return "authenticator (multi-host)";
    case 4: return "supplicant";
    default: return "unknown";
    }
}

Host read_status(const LinuxLibrary &library, const std::string &host_file)
{
    Host h;
    h.host_file = host_file;
    // Opened read-only; its api and handle serve every query below.
    HostBackend backend(library, host_file, KVD_LINUX_READ_ONLY);
    h.state_dir = state_dir_of(host_file);
    const KvdApi &api = backend.api();
    KvdHandle handle = backend.handle();

    Links links;
    // No value means lldpd's socket gave no neighbor list, which lldp_known records for the
    // report.
    auto neighbors = lldp_neighbors(h.state_dir + "/lldpd.socket");
    h.lldp_known = neighbors.has_value();
    bool any_cache = false;
    const int count = api.eth_pgetNumPorts(handle);
    for (int i = 0; i < count; ++i) {
        char name[KVD_IFNAME_LEN] = {};
        // A port index the library cannot name is skipped entirely.
        if (api.eth_getPort2Eth(i, name) != 0)
            continue;
        Port p;
        p.name = name;
        links.fill(p);
        // If the role cannot be read, it falls back to 0, shown as open.
        if (api.eth1x_pgetRole(handle, name, &p.role) != 0)
            p.role = 0;
        p.role_name = role_name(p.role);
        if (p.role == 2 || p.role == 3)
            read_authenticator(h.state_dir, p);
        else if (p.role == 4)
            read_supplicant(h.state_dir, p);
        if (neighbors) {
            if (auto it = neighbors->find(p.name); it != neighbors->end())
                p.neighbors = it->second;
        }
        // dnsmasq counts as wanted when any port has the DNS cache enabled, and only a return of
        // exactly 1 counts.
        any_cache = any_cache || api.dnscache_isEnabled(handle, name) == 1;
        h.ports.push_back(std::move(p));
    }

    // The host-wide daemons come first, then three entries per port, in port order.
    h.daemons.push_back(
        Daemon{"lldpd", "", recorded_pid(h.state_dir, "lldpd.pid"), api.lldpd_isEnabled(handle) == 1});
    h.daemons.push_back(Daemon{"dnsmasq", "", recorded_pid(h.state_dir, "dnsmasq.pid"), any_cache});
    for (const Port &p : h.ports) {
        const bool auth = p.role == 2 || p.role == 3;
        add_port_daemon(h, portaccess::Daemon::kHostapd, p.name, auth);
        add_port_daemon(h, portaccess::Daemon::kPortAuth, p.name, auth);
        add_port_daemon(h, portaccess::Daemon::kWpaSupplicant, p.name, p.role == 4);
    }
    return h;
}

} // namespace ethcfg::status
