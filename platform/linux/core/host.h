// One open host: HOST.json, its state directory (locked), the kernel's
// links, the store, and what the next commit must bring the daemons to. The kvd_* entry points
// (api_*.cpp) are thin wrappers over this class.
#ifndef KVD_LINUX_HOST_H
#define KVD_LINUX_HOST_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "host_config.h"
#include "kernel.h"
#include "kvd_linux.h"
#include "plan.h"
#include "state_dir.h"
#include "status_codes.h"
#include "store.h"
#include "tunnels.h"

namespace kvdlinux {

class Host {
public:
    // Opens the host of host_file (KVD_LINUX_READ_ONLY in flags: nothing
    // created or written, no lock). The state directory is locked before
    // the kernel is read, so what the open reads no other apply changes.
    // A failure's line names the file at fault.
    static Result<std::unique_ptr<Host>> open(const std::string &host_file, int flags);
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    const HostConfig &config() const { return cfg_; }
    const Store &store() const { return store_; }
    const Kernel &kernel() const { return kernel_; }
    // KVD_LINUX_DRY_RUN: sets change the models only, the commit lists
    // what it would do.
    bool dry_run() const { return dry_run_; }
    // The open state directory's descriptor, which the commit writes its
    // files relative to; -1 while none is open.
    int state_dir_fd() const { return state_ ? state_->fd() : -1; }

    int num_ports() const { return static_cast<int>(cfg_.ports.size()); }
    // The index of a port name (read from at most 16 bytes), or -1.
    int port_index(const char *ifname) const;
    const std::string &port_name(int index) const { return cfg_.ports[static_cast<std::size_t>(index)]; }

    std::string base_mac() const;
    int wan_detect_mode() const { return cfg_.wan_detect_mode; }

    // Kernel-held values.
    int port_state(int index, int *state) const;
    int set_port_state(int index, int state);
    // The number of the bridge the kernel has the port in, -1 when none or
    // a bridge without a number.
    int attached_bridge(int index, int *bridge) const;
    int set_attached_bridge(int index, int bridge);
    int set_vlan(int index, int bridge, int type, int untag_id, const char *members);
    // The port's VLAN tuple: the stored one, unless the kernel filters
    // VLANs on the port's bridge and holds other VLANs than it asks for;
    // then the tuple that the kernel's VLANs spell, so the plug-in sets
    // the stored one again.
    Vlan vlan(int index) const;

    // The kernel is read again at the start of every transaction after
    // the first (the open read it for that one): the first call after a
    // commit re-dumps the links, so drift and interfaces recreated with a
    // new index are seen. 0 or a netlink status.
    int begin_transaction();
    // Writes the store when the model differs from what is on disk (once
    // per transaction: at kvd_linux_commit, before the daemons are brought
    // to it, or at a close without commit), and ends the transaction.
    // kStoreWrite when it cannot.
    Error end_transaction();

    // Store-held values. Every set returns 0 or kReadOnly; the store is
    // written at the end of the transaction.
    int lldp_enabled() const;
    int set_lldp_enabled(int enable);
    int set_lldp_interval(int interval);
    int set_lldp_holdtime(int holdtime);
    int set_lldp_mgmt(int mgmt);
    int set_port_lldp(int index, int enable);
    int dnscache(int index) const;
    int set_dnscache(int index, int enable);
    // Applies change to the model of the store; written at the end of the
    // transaction.
    template <class Change>
    int update(Change &&change)
    {
        if (read_only_)
            return kReadOnly;
        change(store_);
        uncommitted_ = true;
        return kOk;
    }

    // Brings the kernel, the daemons and the firewall table to the store
    // and the sets' model (see kvd_linux_commit) through one plan; a
    // failure names every step that failed.
    Error commit();
    // A close without a commit: the plan's close and membership stages
    // only, so the kernel holds what the sets said and every port the
    // commit would close is closed; no daemon changes, no port opens.
    Error settle_kernel();

    // A set on port index was refused (a value, or the kernel): the port
    // stays closed at this transaction's commit.
    void port_failed(int index);

    // The commit's plan, worked out from the models and the commit's
    // reading of /proc without changing anything, and its run (real, or
    // listed on a dry run) up to `last`.
    Plan make_plan(std::shared_ptr<const ProcessScan> scan);
    Error run_plan(Plan &plan, Stage last);

    void notice(const std::string &text);
    const std::vector<std::string> &notices() const { return notices_; }
    // What was done to the host (or, in a dry run, would be), in order.
    void action(const std::string &text) { actions_.push_back(text); }
    const std::vector<std::string> &actions() const { return actions_; }
    KvdLinuxStats stats() const;
    // Work done for the commit outside this class (the 802.1X daemons).
    void count_activity(unsigned long netlink, unsigned long spawned, unsigned long reconfigs)
    {
        extra_netlink_ += netlink;
        spawned_ += spawned;
        reconfigs_ += reconfigs;
    }
    // Stops what the backend started for host_file's state directory.
    // actions (when given) gets one line per daemon stopped (with its
    // pid) and for the firewall table removed.
    static Error down(const std::string &host_file, std::vector<std::string> *actions = nullptr);

private:
    Host() = default;
    // The open's steps: the state directory, its lock and the store; then,
    // at every read of the kernel, the notices of what the reads found.
    Error open_state(const std::string &host_file);
    void note_kernel_read();
    void adopt_kernel_bridges();
    void note_stopped_daemons();
    // Puts a port into the bridge its settings name (creating the bridge),
    // in the model: the commit's plan moves it.
    int place_port(int index);
    // The runner's steps (plan_run.cpp): one action done, or listed.
    Error run_plan_dry(Plan &plan, Stage last);
    std::vector<bool> admin_states() const;
    void run_step(const Action &a, Plan &plan, PlanProgress &run, Failures &failures);
    void begin_host_daemon(const Action &a, const ProcessScan &scan, PlanProgress &run, Failures &failures);
    void await_starts(PlanProgress &run, Failures &failures);
    Error stop_host_daemon(const Action &a, const ProcessScan &scan);
    Error bridge_now(const Action &a);
    Error port_now(const Action &a);
    Error firewall_now(const Action &a);
    Error run_action(const Action &a, Plan &plan, std::vector<std::string> &touched);
    Error close_port_now(const std::string &name);
    Error move_port_now(const Action &a);
    Error open_port_now(const std::string &name);
    void keep_failed_closed(Plan &plan) const;
    // The plan's parts (plan_build.cpp).
    void plan_members(Plan &plan, const std::vector<bool> &closing);
    void plan_lldpd(Plan &plan);
    void plan_dnsmasq(Plan &plan);
    void plan_firewall(Plan &plan);
    void plan_daemons(Plan &plan);
    bool authenticator(int index) const;
    // Puts back the admin state the sets left on ports whose daemons were
    // started or stopped.
    Error restore_admin_state(const std::vector<std::string> &ports, const std::vector<bool> &up);
    // Brings the port's VLANs in the kernel to the tuple, where the kernel
    // filters VLANs (switching the bridge's filtering on); a notice where
    // it does not. 0 or the status of the refused request.
    int enforce_vlan(int port_ifindex, int bridge_ifindex, const Vlan &tuple);
    // Tunnels (host_tunnels.cpp): the underlay read at each kernel read
    // with its notices; the notice of a port placed in a tunnel bridge
    // HOST.json gives no tunnel; every tunnel brought to HOST.json by the
    // plan's members stage (the model follows while planning), the ones
    // whose number left HOST.json removed.
    void note_tunnels();
    void note_local_bridge(int bridge);
    void plan_tunnels(Plan &plan);
    Error run_tunnels(const Plan &plan);
    // Whether a port in this bridge number has what the number promises:
    // its tunnel as HOST.json says, where it names one.
    bool tunnel_ready(int bridge) const;
    // Adds a tunnel to the record before it is made.
    Error remember_tunnel(const std::string &name);

    HostConfig cfg_;
    Kernel kernel_;
    std::unique_ptr<StateDir> state_; // null: read-only with no directory yet
    Store store_;                     // the model the sets change
    Store saved_;                     // what the store file holds
    bool read_only_ = false;
    bool dry_run_ = false;
    bool kernel_current_ = true; // the links were dumped in this transaction
    // Daemon-held "on" values read as off while the daemon that should
    // serve them was found not running at open and no set touched them.
    bool lldpd_down_ = false;
    std::vector<bool> dnscache_down_;
    std::vector<bool> failed_; // ports with a refused set this transaction
    bool uncommitted_ = false; // a set since the last commit
    Store begun_;              // the store's model as the transaction began
    std::vector<std::string> notices_;
    std::vector<std::string> actions_;
    std::map<int, TunnelMtu> tunnel_mtus_; // bridge number -> its tunnel's MTU, per transaction
    unsigned long extra_netlink_ = 0;      // nftables transactions and listings
    unsigned long spawned_ = 0;
    unsigned long store_writes_ = 0;
    unsigned long reconfigs_ = 0;
};

} // namespace kvdlinux

#endif
