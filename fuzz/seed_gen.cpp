// Seed inputs for the fuzzer from ethcfg's example files.
//
//   eth_fuzz_seeds OUT_DIR EXAMPLES_DIR
//
// Every configuration (*.json that is not platform-*.json) is paired with
// the tool's built-in access point (four factory ports) and with each
// platform-*.json; each pairing on the built-in access point also gets a few
// variants with a failing platform call. A handful of situations the
// examples do not show (a full profile table, a refused record, an unknown
// data type) are added by hand.
//
// Each seed is checked before it is written: it must decode to exactly the
// record, tunnel slots and access point it was made from, the apply of the
// decoded situation must equal the apply of the original (status, change
// flag, log, platform calls), and the apply must keep the fuzzer's rules.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config_file.h"
#include "config_record.h"
#include "fuzz_apply.h"
#include "fuzz_input.h"
#include "platform_file.h"

namespace fs = std::filesystem;

namespace {

// A case built from the tool's record; the strings are copied into the
// case's own config.
std::unique_ptr<ethfuzz::FuzzCase> from_record(ethcfg::ConfigRecord &rec, const kvdsim::ApState &state)
{
    auto c = std::make_unique<ethfuzz::FuzzCase>();
    c->state = state;
    c->tunnels = rec.tunnels();
    c->is_gateway_ap = rec.is_gateway_ap();

    ConfigRoot &dst = c->cfg.root();
    const ConfigRoot &src = rec.root();
    auto copy = [&](const char *s) -> char * { return s == nullptr ? nullptr : c->cfg.text(std::string(s)); };
    dst = src; // scalars; every pointer is replaced below
    for (int i = 0; i < ETH_AAA_PROFILE_MAX; ++i) {
        AaaProfile &a = dst.aaa_profiles[i];
        a.profile_id = copy(src.aaa_profiles[i].profile_id);
        for (int k = 0; k < ETH_AAA_SERVER_MAX; ++k) {
            const AaaServer &s = src.aaa_profiles[i].servers[k];
            AaaServer &d = a.servers[k];
            d.addr = copy(s.addr);
            d.addr_alt = copy(s.addr_alt);
            d.secret = copy(s.secret);
        }
    }
    std::vector<EthPort> &ports = c->cfg.ports(src.eth_ports_count);
    for (uint32_t i = 0; i < src.eth_ports_count; ++i) {
        ports[i] = src.eth_ports[i];
        ports[i].vlan_members = copy(src.eth_ports[i].vlan_members);
    }
    dst.eth_ports_count = src.eth_ports_count;
    dst.eth_ports = src.eth_ports_count != 0 ? ports.data() : nullptr;
    for (int i = 0; i < ETH_PROFILE_MAX; ++i) {
        const EthProfile &s = src.eth_profiles[i];
        EthProfile &p = dst.eth_profiles[i];
        p.vlan_members = copy(s.vlan_members);
        p.role_supplicant.user = copy(s.role_supplicant.user);
        p.role_supplicant.password = copy(s.role_supplicant.password);
        p.authenticator.auth_profile_id = copy(s.authenticator.auth_profile_id);
        p.authenticator.acct_profile_id = copy(s.authenticator.acct_profile_id);
        p.supplicant_acct.acct_profile_id = copy(s.supplicant_acct.acct_profile_id);
        p.user_defined_nas_id = copy(s.user_defined_nas_id);
        p.tunnel_id = copy(s.tunnel_id);
    }
    return c;
}

bool same_outcome(const ethfuzz::Outcome &a, const ethfuzz::Outcome &b)
{
    return a.status == b.status && a.changed == b.changed && a.restart_flags == b.restart_flags &&
           a.log == b.log && a.calls == b.calls && a.end == b.end;
}

class Seeds {
public:
    explicit Seeds(fs::path out) : out_(std::move(out)) {}

    // Encodes, checks and writes one seed; false (with a message) when any
    // check fails.
    bool add(const std::string &name, const ethfuzz::FuzzCase &c)
    {
        std::vector<uint8_t> bytes;
        std::string why;
        if (!ethfuzz::encode(c, &bytes, &why))
            return bad(name, "cannot be encoded: " + why);

        const std::unique_ptr<ethfuzz::FuzzCase> back = ethfuzz::decode(bytes.data(), bytes.size());
        if (!ethfuzz::same_config(c.cfg.root(), back->cfg.root(), &why))
            return bad(name, "decodes to another record: " + why);
        if (std::memcmp(&c.tunnels, &back->tunnels, sizeof c.tunnels) != 0)
            return bad(name, "decodes to other tunnel slots");
        if (!(c.state == back->state))
            return bad(name, "decodes to another access point");
        const bool same_fault =
            c.fault.has_value() == back->fault.has_value() &&
            (!c.fault || (c.fault->fn == back->fault->fn && c.fault->nth == back->fault->nth &&
                          c.fault->value == back->fault->value));
        if (!same_fault || c.is_gateway_ap != back->is_gateway_ap || c.data_type != back->data_type ||
            c.null_handle != back->null_handle || c.no_tunnel_info != back->no_tunnel_info ||
            c.changed_before != back->changed_before || c.restart_flags_before != back->restart_flags_before)
            return bad(name, "decodes to other transaction words or another fault");

        const ethfuzz::Outcome first = ethfuzz::apply(c);
        const ethfuzz::Outcome second = ethfuzz::apply(*back);
        if (!same_outcome(first, second))
            return bad(name, "applies differently once decoded");
        const std::vector<std::string> broken = ethfuzz::check(c, first);
        if (!broken.empty()) {
            std::string all;
            for (const std::string &b : broken)
                all += "\n  " + b;
            return bad(name, "breaks the fuzzer's rules:" + all + "\n" + ethfuzz::describe(c) +
                                 ethfuzz::describe(first));
        }

        std::ofstream f(out_ / name, std::ios::binary);
        f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!f)
            return bad(name, "cannot be written");
        std::printf("%-60s %5zu bytes  status %d, changed %u, %zu calls\n", name.c_str(), bytes.size(),
                    first.status, first.changed, first.calls.size());
        return true;
    }

    int failures() const { return failures_; }

private:
    bool bad(const std::string &name, const std::string &why)
    {
        std::fprintf(stderr, "eth_fuzz_seeds: %s: %s\n", name.c_str(), why.c_str());
        ++failures_;
        return false;
    }

    fs::path out_;
    int failures_ = 0;
};

std::string stem(const fs::path &p) { return p.stem().string(); }

// Situations the examples leave out.
void add_by_hand(Seeds &seeds)
{
    {
        // Every profile entry in use and none with the port's id: the walk
        // ends after the 256th entry.
        auto c = std::make_unique<ethfuzz::FuzzCase>();
        c->state = kvdsim::ApState::factory(2);
        ConfigRoot &r = c->cfg.root();
        std::vector<EthPort> &ports = c->cfg.ports(2);
        ports[0].has_profile_id = 1;
        ports[0].profile_id = 77;
        ports[1].has_profile_id = 1;
        ports[1].profile_id = 3;
        r.has_eth_ports = 1;
        r.eth_profiles[0].entry_flags = 5; // skipped
        r.eth_profiles[0].has_id = 1;
        r.eth_profiles[0].id = 77;
        r.eth_profiles[1].entry_flags = 2;
        r.eth_profiles[1].has_id = 1;
        r.eth_profiles[1].id = 3;
        r.eth_profiles[1].has_untag_id = 1;
        r.eth_profiles[1].untag_id = 4095; // refused by the VLAN apply
        r.eth_profiles[1].has_type = 1;
        r.eth_profiles[1].type = 1;
        seeds.add("hand-skip-bit-and-invalid-vlan", *c);
    }
    {
        auto c = std::make_unique<ethfuzz::FuzzCase>();
        c->state = kvdsim::ApState::factory(3);
        c->data_type = 1;
        seeds.add("hand-unknown-data-type", *c);
    }
    {
        auto c = std::make_unique<ethfuzz::FuzzCase>();
        c->state = kvdsim::ApState::factory(3);
        c->null_handle = true;
        c->changed_before = 1;
        seeds.add("hand-null-handle", *c);
    }
    {
        // Mesh on, an upper-case base MAC for the supplicant and the NAS-ID,
        // an unset attached bridge and a long member list.
        auto c = std::make_unique<ethfuzz::FuzzCase>();
        c->state = kvdsim::ApState::factory(2);
        c->state.mesh.enabled = 1;
        c->state.base_mac = "0C:8D:DB:4A:10:2F";
        c->state.ports[1].attached_bridge.reset();
        c->state.lldp.mgmt.reset();
        ConfigRoot &r = c->cfg.root();
        std::vector<EthPort> &ports = c->cfg.ports(2);
        for (EthPort &p : ports) {
            p.has_profile_id = 1;
            p.profile_id = 9;
        }
        ports[1].vlan_override = 1;
        ports[1].vlan_members = c->cfg.text(std::string(300, '7'));
        r.has_eth_ports = 1;
        EthProfile &p = r.eth_profiles[0];
        p.entry_flags = 1;
        p.has_id = 1;
        p.id = 9;
        p.has_role_supplicant = 1;
        p.role_supplicant.has_mode = 1;
        p.role_supplicant.mode = 0;
        p.has_nas_id_type = 1;
        p.nas_id_type = 0;
        p.has_access_network_type = 1;
        p.access_network_type = 1;
        p.tunnel_id = c->cfg.text(std::string("tunnel-not-in-a-slot"));
        p.vlan_members = c->cfg.text(std::string(280, '1'));
        p.has_auth_role = 1;
        p.auth_role = 4;
        p.has_supplicant_acct = 1;
        p.supplicant_acct.has_acct_proxy = 1;
        p.supplicant_acct.acct_proxy = 1;
        p.supplicant_acct.acct_profile_id = c->cfg.text(std::string("any"));
        r.has_lldp = 1;
        r.lldp.has_enable = 1;
        r.lldp.enable = 1;
        seeds.add("hand-mesh-mac-supplicant-tunnel", *c);
        // The same with a base MAC of five octets.
        c->state.base_mac = "00:11:22:33:44";
        seeds.add("hand-short-base-mac", *c);
    }
    {
        // A port on a tunnel bridge whose profile now asks for the local
        // bridge, and a role-2 port without a dynamic VLAN setting that is
        // VLAN aware on the platform; also with either write failing.
        auto c = std::make_unique<ethfuzz::FuzzCase>();
        c->state = kvdsim::ApState::factory(2);
        c->state.ports[0].attached_bridge = 17;
        c->state.ports[1].dot1x.role = 2;
        c->state.ports[1].dot1x.vlan_aware = 1;
        ConfigRoot &r = c->cfg.root();
        std::vector<EthPort> &ports = c->cfg.ports(2);
        ports[0].has_profile_id = 1;
        ports[0].profile_id = 1;
        ports[1].has_profile_id = 1;
        ports[1].profile_id = 2;
        r.has_eth_ports = 1;
        EthProfile &local = r.eth_profiles[0];
        local.entry_flags = 1;
        local.has_id = 1;
        local.id = 1;
        local.has_access_network_type = 1;
        local.access_network_type = 0;
        EthProfile &dot1x = r.eth_profiles[1];
        dot1x.entry_flags = 1;
        dot1x.has_id = 1;
        dot1x.id = 2;
        dot1x.has_auth_role = 1;
        dot1x.auth_role = 2;
        seeds.add("hand-leave-tunnel-and-vlan-aware", *c);
        c->fault = kvdsim::Fault{"kvd_if_setAttachedBridge", 1, -1};
        seeds.add("hand-leave-tunnel-fails", *c);
        c->fault = kvdsim::Fault{"kvd_eth1x_setVLANAware", 1, -1};
        seeds.add("hand-vlan-aware-off-fails", *c);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT_DIR EXAMPLES_DIR\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path examples = argv[2];
    fs::create_directories(out);

    std::vector<fs::path> configs;
    std::vector<fs::path> platforms;
    for (const fs::directory_entry &e : fs::directory_iterator(examples)) {
        if (e.path().extension() != ".json")
            continue;
        (stem(e.path()).rfind("platform-", 0) == 0 ? platforms : configs).push_back(e.path());
    }
    std::sort(configs.begin(), configs.end());
    std::sort(platforms.begin(), platforms.end());

    Seeds seeds(out);
    try {
        for (const fs::path &cp : configs) {
            const ethcfg::ConfigFile file = ethcfg::load_config(cp.string());
            const std::unique_ptr<ethcfg::ConfigRecord> rec = ethcfg::ConfigRecord::build(file);

            auto builtin = from_record(*rec, kvdsim::ApState::factory(4));
            seeds.add("ex-" + stem(cp), *builtin);

            // A failing write, a read that reports "not set", any call.
            const kvdsim::Fault faults[] = {
                {"kvd_if_setVlanConfig", 2, -1},
                {"kvd_lan_getWanDetectMode", 2, KVD_NOT_SET},
                {"*", 40, -3},
            };
            for (const kvdsim::Fault &f : faults) {
                auto c = from_record(*rec, kvdsim::ApState::factory(4));
                c->fault = f;
                seeds.add("ex-" + stem(cp) + "-fail-" + (f.fn == "*" ? std::string("any") : f.fn) + "-" +
                              std::to_string(f.nth),
                          *c);
            }
            for (const fs::path &pp : platforms) {
                auto c = from_record(*rec, ethcfg::load_platform(pp.string()));
                seeds.add("ex-" + stem(cp) + "-on-" + stem(pp), *c);
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "eth_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    add_by_hand(seeds);
    return seeds.failures() == 0 ? 0 : 1;
}
