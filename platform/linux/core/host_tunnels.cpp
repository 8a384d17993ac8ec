// The open host's tunnels: HOST.json `tunnels` brought into the kernel
// through tunnels.h's actions, by the commit's plan.
#include "host.h"

namespace kvdlinux {

namespace {

bool is_tunnel_bridge(int number) { return number == 8 || (number >= 16 && number <= 18); }

std::string local_bridge_notice(const std::string &bridge, int number)
{
    return "bridge " + bridge + " (" + std::to_string(number) +
           ") has no \"tunnels\" entry in HOST.json: it stays a local bridge, its ports reach only each "
           "other";
}

} // namespace

void Host::note_tunnels()
{
    tunnel_mtus_ = tunnel_mtus(cfg_, kernel_, &extra_netlink_);
    for (const auto &[number, m] : tunnel_mtus_) {
        const TunnelSpec &settings = cfg_.tunnels.at(number);
        const std::string name = tunnel_name(number);
        if (m.underlay_mtu == 0) {
            notice("tunnel " + name + ": no route to " + settings.remote +
                   ": it is made for full frames and carries nothing until there is one");
        } else if (m.mtu < kClientMtu) {
            notice("bridge " + *cfg_.bridge_name(number) + ": the underlay toward " + settings.remote + " (" +
                   m.underlay_dev + ", MTU " + std::to_string(m.underlay_mtu) + ") carries " +
                   std::to_string(m.mtu) + "-byte frames through " + name + " (" +
                   tunnel_type_name(settings.type) + "), not 1500: the bridge's MTU is lowered to " +
                   std::to_string(m.mtu) + ", and its clients need an MTU of " + std::to_string(m.mtu) +
                   " or less");
        }
    }
    for (int i = 0; i < num_ports(); ++i) {
        const Link *port = kernel_.find(port_name(i));
        const Link *br = port != nullptr && port->master != 0 ? kernel_.by_index(port->master) : nullptr;
        const int number = br != nullptr ? cfg_.bridge_number(br->name) : -1;
        if (is_tunnel_bridge(number) && !cfg_.tunnels.contains(number))
            notice(local_bridge_notice(br->name, number));
    }
}

bool Host::tunnel_ready(int bridge) const { return tunnel_in_place(cfg_, kernel_, tunnel_mtus_, bridge); }

void Host::note_local_bridge(int bridge)
{
    if (!cfg_.tunnels.contains(bridge) && is_tunnel_bridge(bridge))
        notice(local_bridge_notice(*cfg_.bridge_name(bridge), bridge));
}

Error Host::remember_tunnel(const std::string &name)
{
    // Recorded before it is made: a run killed in between leaves a record
    // of a tunnel that may not exist, never a tunnel nobody knows of.
    if (dry_run_ || state_ == nullptr)
        return Error();
    std::set<std::string> names = read_tunnel_record(state_dir_fd());
    if (!names.insert(name).second)
        return Error();
    return write_tunnel_record(state_dir_fd(), cfg_.state_dir, names);
}

// Worked out against the model, which follows them (no request is sent
// while planning): a port's bridge then has its tunnel for the rest of the
// plan.
void Host::plan_tunnels(Plan &plan)
{
    const std::set<std::string> recorded =
        state_ ? read_tunnel_record(state_dir_fd()) : std::set<std::string>{};
    plan.tunnels = tunnel_actions(cfg_, kernel_, recorded, tunnel_mtus_);
    if (plan.tunnels.empty())
        return;
    (void)run_tunnel_actions(
        kernel_, plan.tunnels, [](const std::string &) { return Error(); },
        [](const std::string &) { return Error(); }, nullptr);
    plan.actions.push_back({ActionKind::Tunnels, {}, {}, false, {}, {}});
}

Error Host::run_tunnels(const Plan &plan)
{
    std::vector<std::string> done;
    Error e = run_tunnel_actions(
        kernel_, plan.tunnels, [&](const std::string &name) { return remember_tunnel(name); },
        [&](const std::string &name) {
            if (dry_run_ || state_ == nullptr)
                return Error();
            std::set<std::string> names = read_tunnel_record(state_dir_fd());
            names.erase(name);
            return write_tunnel_record(state_dir_fd(), cfg_.state_dir, names);
        },
        &done);
    for (const std::string &line : done)
        action(line);
    return e;
}

} // namespace kvdlinux
