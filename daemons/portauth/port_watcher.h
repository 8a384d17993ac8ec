// One authenticator port kept in step with its hostapd: hostapd's events
// apply at once, and every few seconds (and after every attach) the
// bridge is made equal to hostapd's list of authorized stations, so a
// missed event cannot leave a client in. Link loss drops every client;
// a hostapd that stops answering closes the port until it is back. One
// object per port, driven by the caller's poll loop, so that one process
// could serve several ports.
#ifndef PORTAUTH_PORT_WATCHER_H
#define PORTAUTH_PORT_WATCHER_H

#include "bridge_port.h"
#include "ctrl_client.h"
#include "known_clients.h"
#include "link_watch.h"
#include "mab_authorizer.h"
#include "mab_watch.h"
#include "port_authorizer.h"
#include "vlan_assign.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct pollfd;

namespace portauth {

struct WatchedPort {
    std::string ifname;
    std::string ctrl_path;    // hostapd's control socket
    std::string clients_file; // the clients to prompt after a restart
    Mode mode = Mode::kPerClient;
    std::string mab_file;           // MAC bypass settings; no file: no MAC bypass
    std::string vlan_policy_file;   // dynamic and guest VLANs (vlan_assign.h); absent: VLANs left alone
    std::string vlan_assigned_file; // what of it is applied, for the backend
};

class PortWatcher {
public:
    using Clock = std::chrono::steady_clock;

    PortWatcher(WatchedPort port, std::FILE *log);

    // Opens the port and the link watch, attaches to hostapd (waiting at
    // most attach_ms for it) and reconciles once. Empty: done; else one line.
    std::string start(int attach_ms);
    // The descriptors to wait on.
    void add_fds(std::vector<pollfd> &fds) const;
    // Takes whatever is ready on those descriptors, then does what is due.
    // hostapd_alive: the caller's liveness check of hostapd; while false
    // the port stays closed and no attach is tried.
    void service(const std::vector<pollfd> &fds, bool hostapd_alive = true);
    // hostapd does not answer (the caller's check): the port is closed at
    // once, without a request.
    void hostapd_gone(const std::string &why);
    // hostapd answers again: attach at the next service.
    void hostapd_back();
    // A request to hostapd went unanswered until its deadline since the
    // last call: hostapd hangs, for every port.
    bool take_hang();
    // Milliseconds until the next periodic step is due.
    int ms_until_due() const;
    // Closes the port and detaches: the helper is stopping.
    std::string stop();

private:
    bool attach();
    void take_ready(const std::vector<pollfd> &fds);
    void look_for_hostapd();
    void periodic_reconcile();
    void lost_hostapd(const std::string &why);
    // hostapd's stations as listed for the reconcile; nullopt when it is lost.
    std::optional<std::vector<kvdlinux::portaccess::Station>> reconcile();
    void prompt_known(const std::vector<kvdlinux::portaccess::Station> &stations);
    void on_event(const std::string &event);
    void link_changed();
    // Every session on the port ends: closed, hostapd forgets its
    // stations, MAC bypass drops its MACs, the VLAN goes back. prompt: ask
    // the clients to authenticate again (the link stayed, the port moved).
    void end_sessions(const std::string &why, bool prompt);
    // The port's bridge and VLANs as the kernel holds them, against those
    // its sessions began in; a change ends them.
    void check_place();
    std::optional<std::string> ask(const std::string &cmd);
    // Ends the sessions of clients another port of the bridge holds.
    void end_held_elsewhere();
    void forget_station(const std::string &mac);
    // A session hostapd reported ended (AP-STA-DISCONNECTED).
    void session_ended(const std::string &text, const kvdlinux::portaccess::Mac &mac);
    void say(const std::string &line);
    void remember(const kvdlinux::portaccess::Mac &mac);
    std::string start_mab();
    void mab_step();
    void forget(const kvdlinux::portaccess::Mac &mac);
    // Dynamic and guest VLANs: whether a policy is in force (re-read at
    // every pass); the port's VLAN brought to its clients, then the
    // bridge to them; the configured VLAN given back.
    bool refresh_vlan_policy();
    std::string steer(std::set<kvdlinux::portaccess::Mac> wanted,
                      const std::map<kvdlinux::portaccess::Mac, int> &assigned);
    std::string restore_vlan();

    WatchedPort cfg_;
    std::FILE *log_;
    kvdlinux::portaccess::BridgePort port_;
    KernelBridgeTable table_{port_};
    kvdlinux::portaccess::CtrlClient ctrl_;
    LinkWatch link_;
    PortAuthorizer auth_;
    KnownClients known_;
    std::unique_ptr<MabAuthorizer> mab_; // set: the port has MAC bypass
    MabWatch mab_watch_;
    std::set<kvdlinux::portaccess::Mac> eap_stations_; // every station hostapd lists
    std::set<kvdlinux::portaccess::Mac> own_deauth_;   // told to hostapd since their last session began
    std::map<kvdlinux::portaccess::Mac, Clock::time_point> reprompted_;
    bool attached_ = false;
    bool lost_ = false;
    bool closed_while_lost_ = true;
    bool hang_ = false;
    bool prompt_due_ = false;
    unsigned link_breaks_ = 0;
    int session_bridge_ = 0; // the bridge the port was last seen in
    bool link_usable_ = false;
    Clock::time_point next_reconcile_{};
    Clock::time_point next_attach_{};
    std::optional<Clock::time_point> prompt_expiry_;
    std::string last_error_;
    std::optional<VlanPolicy> vlan_policy_;
    PortVlans vlans_;
    std::optional<VlanChoice> vlan_now_; // unknown until first applied
    Clock::time_point unauthorized_since_{};
};

} // namespace portauth

#endif
