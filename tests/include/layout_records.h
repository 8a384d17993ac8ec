/*
 * Every record of the public headers, field by field in declaration order,
 * as an X-macro list: the layout test expands it once in C (the agent's
 * compiler) and once in C++ (the plug-in's) and compares the two. A record
 * or field added to include/ belongs here too; the test notices a field
 * left out when the listed ones no longer cover the record.
 *
 * ETH_LAYOUT_RECORDS(R, F): R(Type) opens a record, F(Type, field) lists a field.
 */
#ifndef ETH_LAYOUT_RECORDS_H
#define ETH_LAYOUT_RECORDS_H

#include "apcfg_agent.h"
#include "eth_cmd.h"
#include "eth_config.h"
#include "kvd.h"
#include "kvd_linux.h"

#define ETH_LAYOUT_RECORDS(R, F) \
    R(AaaServer) \
    F(AaaServer, addr) \
    F(AaaServer, addr_alt) \
    F(AaaServer, has_port) \
    F(AaaServer, port) \
    F(AaaServer, secret) \
    R(AaaProfile) \
    F(AaaProfile, profile_id) \
    F(AaaProfile, addr_type) \
    F(AaaProfile, servers) \
    R(EthPort) \
    F(EthPort, has_profile_id) \
    F(EthPort, profile_id) \
    F(EthPort, has_untag_id) \
    F(EthPort, untag_id) \
    F(EthPort, vlan_members) \
    F(EthPort, has_state) \
    F(EthPort, state) \
    F(EthPort, has_vlan_override) \
    F(EthPort, vlan_override) \
    R(RoleSupplicant) \
    F(RoleSupplicant, has_mode) \
    F(RoleSupplicant, mode) \
    F(RoleSupplicant, user) \
    F(RoleSupplicant, password) \
    R(Authenticator) \
    F(Authenticator, has_auth_proxy) \
    F(Authenticator, auth_proxy) \
    F(Authenticator, has_acct_proxy) \
    F(Authenticator, acct_proxy) \
    F(Authenticator, auth_profile_id) \
    F(Authenticator, acct_profile_id) \
    F(Authenticator, has_mac_bypass) \
    F(Authenticator, mac_bypass) \
    R(SupplicantAcct) \
    F(SupplicantAcct, has_acct_proxy) \
    F(SupplicantAcct, acct_proxy) \
    F(SupplicantAcct, acct_profile_id) \
    R(EthProfile) \
    F(EthProfile, has_id) \
    F(EthProfile, id) \
    F(EthProfile, has_auth_role) \
    F(EthProfile, auth_role) \
    F(EthProfile, has_type) \
    F(EthProfile, type) \
    F(EthProfile, has_untag_id) \
    F(EthProfile, untag_id) \
    F(EthProfile, vlan_members) \
    F(EthProfile, has_dvlan) \
    F(EthProfile, dvlan) \
    F(EthProfile, has_role_supplicant) \
    F(EthProfile, role_supplicant) \
    F(EthProfile, has_authenticator) \
    F(EthProfile, authenticator) \
    F(EthProfile, has_supplicant_acct) \
    F(EthProfile, supplicant_acct) \
    F(EthProfile, has_nas_id_type) \
    F(EthProfile, nas_id_type) \
    F(EthProfile, has_nas_id_delimiter) \
    F(EthProfile, nas_id_delimiter) \
    F(EthProfile, user_defined_nas_id) \
    F(EthProfile, has_guest_vid) \
    F(EthProfile, guest_vid) \
    F(EthProfile, tunnel_id) \
    F(EthProfile, has_access_network_type) \
    F(EthProfile, access_network_type) \
    F(EthProfile, entry_flags) \
    R(LldpSettings) \
    F(LldpSettings, has_enable) \
    F(LldpSettings, enable) \
    F(LldpSettings, has_mgmt) \
    F(LldpSettings, mgmt) \
    F(LldpSettings, has_interval) \
    F(LldpSettings, interval) \
    F(LldpSettings, has_holdtime) \
    F(LldpSettings, holdtime) \
    R(ConfigRoot) \
    F(ConfigRoot, aaa_profiles) \
    F(ConfigRoot, has_eth_ports) \
    F(ConfigRoot, eth_ports_count) \
    F(ConfigRoot, eth_ports) \
    F(ConfigRoot, has_lldp) \
    F(ConfigRoot, lldp) \
    F(ConfigRoot, eth_profiles) \
    R(TunnelInfo) \
    F(TunnelInfo, tunnel_ids) \
    R(XactInfo) \
    F(XactInfo, kvd_handle) \
    F(XactInfo, cfg_root) \
    F(XactInfo, restart_flags) \
    F(XactInfo, changed) \
    F(XactInfo, tunnel_info) \
    F(XactInfo, is_gateway_ap) \
    R(EthCmd) \
    F(EthCmd, data_type) \
    F(EthCmd, xact) \
    R(ServerInfo) \
    F(ServerInfo, addr) \
    F(ServerInfo, port) \
    F(ServerInfo, secret) \
    R(SubCfgDesc) \
    F(SubCfgDesc, kind) \
    F(SubCfgDesc, present_ref) \
    F(SubCfgDesc, value_ref) \
    F(SubCfgDesc, key) \
    F(SubCfgDesc, handler) \
    F(SubCfgDesc, handler2) \
    F(SubCfgDesc, ctx) \
    R(AaaServerTables) \
    F(AaaServerTables, auth_addr) \
    F(AaaServerTables, auth_port) \
    F(AaaServerTables, auth_secret) \
    F(AaaServerTables, acct_addr) \
    F(AaaServerTables, acct_port) \
    F(AaaServerTables, acct_secret) \
    R(KvdLinuxStats) \
    F(KvdLinuxStats, netlink_requests) \
    F(KvdLinuxStats, processes_spawned) \
    F(KvdLinuxStats, store_writes) \
    F(KvdLinuxStats, daemon_reconfigs)

/* One row of a layout table: a record (field "") or one of its fields. */
typedef struct EthLayoutRow {
    const char *record;
    const char *field;
    unsigned long size;
    unsigned long align;
    unsigned long offset; /* 0 for a record */
} EthLayoutRow;

#ifdef __cplusplus
extern "C" {
#endif

/* The table as the C compiler lays the records out (layout_c.c). */
extern const EthLayoutRow eth_layout_c[];
extern const unsigned long eth_layout_c_rows;

#ifdef __cplusplus
}
#endif

#endif
