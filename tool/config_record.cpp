/*
 * Builds the C record the plug-in reads from a loaded ConfigFile. build first checks table sizes
 * and tunnel id lengths, throwing InputError before any record exists. It then copies the
 * transaction, the AAA profiles, the port table, the LLDP settings and the Ethernet profiles into
 * ConfigRoot's fixed arrays. Each optional field goes through optional_field, which sets the value
 * and its has flag together. Strings are copied into the record's own strings_, and the port
 * entries live in ports_, which root.eth_ports points into.
 */
#include "config_record.h"

#include <cstring>

#include "input_error.h"

namespace ethcfg {

namespace {

// An absent value leaves both has and field as they were. A present one sets has to 1 and is
// converted with static_cast, with no range check against T.
template <typename T, typename V>
void optional_field(pb_bool &has, T &field, bool present, V value)
{
    if (present) {
        has = 1;
        field = static_cast<T>(value);
    }
}

// A count equal to the limit passes and one more throws. For example, 9 entries against a limit of
// 8 give "too many entries in eth_profiles: 9 (at most 8)".
void check_limit(const ConfigFile &cfg, const char *table, int count, int limit)
{
    if (count > limit)
        throw InputError(cfg.path, "too many entries in " + std::string(table) + ": " +
                                       std::to_string(count) + " (at most " + std::to_string(limit) + ")");
}

} // namespace

ConfigRecord::ConfigRecord() : root_(std::make_unique<ConfigRoot>()) {}

// Stores a copy of s in strings_ and returns a pointer to that copy's characters, so the record
// never points into the caller's string.
char *ConfigRecord::text(const std::string &s)
{
    strings_.push_back(s);
    return strings_.back().data();
}

void ConfigRecord::fill_aaa_profile(AaaProfile &dst, const schema::AaaProfile &src)
{
    dst.profile_id = opt_text(src.has_profile_id(), src.profile_id());
    // addr_type is copied whether or not it is set.
    dst.addr_type = src.addr_type();
    // The record holds the first servers of each profile; more are unused.
    for (int k = 0; k < src.servers_size() && k < ETH_AAA_SERVER_MAX; ++k) {
        const auto &s = src.servers(k);
        AaaServer &d = dst.servers[k];
        d.addr = opt_text(s.has_addr(), s.addr());
        d.addr_alt = opt_text(s.has_addr_alt(), s.addr_alt());
        optional_field(d.has_port, d.port, s.has_port(), s.port());
        d.secret = opt_text(s.has_secret(), s.secret());
    }
}

void ConfigRecord::fill_profile(EthProfile &dst, const schema::EthProfile &src)
{
    optional_field(dst.has_id, dst.id, src.has_id(), src.id());
    optional_field(dst.has_auth_role, dst.auth_role, src.has_auth_role(), src.auth_role());
    optional_field(dst.has_type, dst.type, src.has_type(), src.type());
    optional_field(dst.has_untag_id, dst.untag_id, src.has_untag_id(), src.untag_id());
    dst.vlan_members = opt_text(src.has_vlan_members(), src.vlan_members());
    optional_field(dst.has_dvlan, dst.dvlan, src.has_dvlan(), src.dvlan());
    if (src.has_role_supplicant()) {
        const auto &rs = src.role_supplicant();
        dst.has_role_supplicant = 1;
        optional_field(dst.role_supplicant.has_mode, dst.role_supplicant.mode, rs.has_mode(), rs.mode());
        dst.role_supplicant.user = opt_text(rs.has_user(), rs.user());
        dst.role_supplicant.password = opt_text(rs.has_password(), rs.password());
    }
    if (src.has_authenticator()) {
        const auto &a = src.authenticator();
        Authenticator &d = dst.authenticator;
        dst.has_authenticator = 1;
        optional_field(d.has_auth_proxy, d.auth_proxy, a.has_auth_proxy(), a.auth_proxy());
        optional_field(d.has_acct_proxy, d.acct_proxy, a.has_acct_proxy(), a.acct_proxy());
        d.auth_profile_id = opt_text(a.has_auth_profile_id(), a.auth_profile_id());
        d.acct_profile_id = opt_text(a.has_acct_profile_id(), a.acct_profile_id());
        optional_field(d.has_mac_bypass, d.mac_bypass, a.has_mac_bypass(), a.mac_bypass());
    }
    if (src.has_supplicant_acct()) {
        const auto &a = src.supplicant_acct();
        SupplicantAcct &d = dst.supplicant_acct;
        dst.has_supplicant_acct = 1;
        optional_field(d.has_acct_proxy, d.acct_proxy, a.has_acct_proxy(), a.acct_proxy());
        d.acct_profile_id = opt_text(a.has_acct_profile_id(), a.acct_profile_id());
    }
    optional_field(dst.has_nas_id_type, dst.nas_id_type, src.has_nas_id_type(), src.nas_id_type());
    optional_field(dst.has_nas_id_delimiter, dst.nas_id_delimiter, src.has_nas_id_delimiter(),
                   src.nas_id_delimiter());
    dst.user_defined_nas_id = opt_text(src.has_user_defined_nas_id(), src.user_defined_nas_id());
    optional_field(dst.has_guest_vid, dst.guest_vid, src.has_guest_vid(), src.guest_vid());
    dst.tunnel_id = opt_text(src.has_tunnel_id(), src.tunnel_id());
    optional_field(dst.has_access_network_type, dst.access_network_type, src.has_access_network_type(),
                   src.access_network_type());
    // A listed entry without entry_flags gets 1, so it does not read as the 0 that ends the table;
    // an explicit value, even 0, is copied as given.
    dst.entry_flags = src.has_entry_flags() ? src.entry_flags() : 1u;
}

std::unique_ptr<ConfigRecord> ConfigRecord::build(const ConfigFile &cfg)
{
    const schema::EthConfig &m = cfg.msg;
    // Every limit is checked before the record is allocated, so the fixed-size arrays indexed
    // below cannot be overrun by the listed tables.
    check_limit(cfg, "aaa_profiles", m.aaa_profiles_size(), ETH_AAA_PROFILE_MAX);
    check_limit(cfg, "eth_profiles", m.eth_profiles_size(), ETH_PROFILE_MAX);
    check_limit(cfg, "transaction.tunnel_ids", m.transaction().tunnel_ids_size(), ETH_TUNNEL_SLOTS);
    // The length is counted in bytes.
    for (int i = 0; i < m.transaction().tunnel_ids_size(); ++i)
        if (m.transaction().tunnel_ids(i).size() > ETH_TUNNEL_ID_LEN)
            throw InputError(cfg.path, "transaction.tunnel_ids[" + std::to_string(i) + "] is longer than " +
                                           std::to_string(ETH_TUNNEL_ID_LEN) + " characters");

    std::unique_ptr<ConfigRecord> rec(new ConfigRecord());
    ConfigRoot &root = rec->root();

    if (m.has_transaction()) {
        // is_gateway_ap and the tunnel slots are written only when a transaction is present.
        rec->is_gateway_ap_ = m.transaction().is_gateway_ap();
        for (int i = 0; i < m.transaction().tunnel_ids_size(); ++i) {
            const std::string &id = m.transaction().tunnel_ids(i);
            // Copies exactly the id's bytes, with no terminator written; slots past the listed ids
            // are left untouched here.
            std::memcpy(rec->tunnels_.tunnel_ids[i], id.data(), id.size());
        }
    }

    for (int i = 0; i < m.aaa_profiles_size(); ++i)
        rec->fill_aaa_profile(root.aaa_profiles[i], m.aaa_profiles(i));

    // A JSON file with "eth_ports": [] still marks the table as present, with count 0 and a null
    // pointer.
    if (cfg.has_port_table) {
        root.has_eth_ports = 1;
        rec->ports_.resize(static_cast<std::size_t>(m.eth_ports_size()));
        for (int i = 0; i < m.eth_ports_size(); ++i) {
            const auto &src = m.eth_ports(i);
            EthPort &dst = rec->ports_[static_cast<std::size_t>(i)];
            // Each entry starts as a value-initialized EthPort, so every has flag that
            // optional_field leaves alone reads 0.
            dst = EthPort{};
            optional_field(dst.has_profile_id, dst.profile_id, src.has_profile_id(), src.profile_id());
            optional_field(dst.has_untag_id, dst.untag_id, src.has_untag_id(), src.untag_id());
            dst.vlan_members = rec->opt_text(src.has_vlan_members(), src.vlan_members());
            optional_field(dst.has_state, dst.state, src.has_state(), src.state());
            optional_field(dst.has_vlan_override, dst.vlan_override, src.has_vlan_override(),
                           src.vlan_override());
        }
        root.eth_ports_count = static_cast<uint32_t>(rec->ports_.size());
        // root.eth_ports points into ports_, so ports_ must not be resized once this is set.
        root.eth_ports = rec->ports_.empty() ? nullptr : rec->ports_.data();
    }

    if (m.has_lldp()) {
        const auto &src = m.lldp();
        LldpSettings &dst = root.lldp;
        root.has_lldp = 1;
        optional_field(dst.has_enable, dst.enable, src.has_enable(), src.enable());
        optional_field(dst.has_mgmt, dst.mgmt, src.has_mgmt(), src.mgmt());
        optional_field(dst.has_interval, dst.interval, src.has_interval(), src.interval());
        optional_field(dst.has_holdtime, dst.holdtime, src.has_holdtime(), src.holdtime());
    }

    // Entries after the last listed one keep entry_flags 0, which ends the table.
    for (int i = 0; i < m.eth_profiles_size(); ++i)
        rec->fill_profile(root.eth_profiles[i], m.eth_profiles(i));
    return rec;
}

} // namespace ethcfg
