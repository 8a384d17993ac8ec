/*
 * The steps of one apply, in the files that own them. All return a signed
 * status (0 success) that the driver passes on as the table of codes says.
 */
#ifndef ETH_STEPS_H
#define ETH_STEPS_H

#include <string.h>

#include "apcfg_agent.h"
#include "eth_port_cfg.h"

/* Copies src into the size bytes at dst, cut to size - 1 characters and
   terminated: what snprintf(dst, size, "%s", src) gives, without the
   formatting. src need not be terminated within size - 1 characters. */
static inline void eth_copy_text(char *dst, size_t size, const char *src)
{
    const size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/* apply/driver.cpp */
int apcfg_eth_set_eth_cfg(EthCmd *cmd);
int apcfg_eth_get_zone_eth_gpb_index_by_port(const ConfigRoot *cfg_root, int port_index);

/* apply/snapshot.cpp */
int apcfg_eth_get_eth_cfg(KvdHandle h, int port_index, EthPortCfg *cfg);
int apcfg_eth_get_vlan_eth(KvdHandle h, const char *ifname, EthPortCfg *cfg);

/* apply/dnscache.cpp */
void set_dnscache_key(KvdHandle h);

/* apply/vlan.cpp */
int eth_vlan_type_hdlr(const void *value, void *ctx);
int eth_untag_id_hdlr(const void *value, void *ctx);
int eth_vlan_members_hdlr(const void *value, void *ctx);
/* Sets *skip_port for a port the gateway/DWPD rule leaves alone. */
int eth_vlan_stage(EthPortRun *run, int *skip_port);
int apcfg_eth_set_vlan_eth(XactInfo *xact, int port_index, const char *ifname, const EthPortCfg *desired);

/* apply/access_network.cpp */
int apcfg_get_tunnel_slot_index(const char *tunnel_id, const TunnelInfo *tunnel_info);
int eth_access_network_type_hdlr(const void *value, void *ctx);

/* dot1x/dot1x_port.cpp: role and options, servers in the middle. */
int eth_dot1x_step(EthPortRun *run);

/* dot1x/radius.cpp */
int apcfg_eth_get_auth_acct_svr(const ConfigRoot *cfg_root, const EthProfile *profile, ServerInfo *slots,
                                int slot_index, int is_auth);
int eth_get_auth_acct_svr(const ConfigRoot *cfg_root, const EthProfile *profile, ServerInfo *slots,
                          int slot_index, int is_auth);
int eth_get_auth_acct_svr_role4(const ConfigRoot *cfg_root, const EthProfile *profile, ServerInfo *slots,
                                int slot_index, int is_auth);
int handle_nonproxy_server_info(const ConfigRoot *cfg_root, ServerInfo *slots, int slot_index,
                                const char *aaa_profile_id);
int fill_proxy_auth_server_info(const ConfigRoot *cfg_root, ServerInfo *slots, int slot_index,
                                const char *aaa_profile_id);
int fill_proxy_acct_server_info(const ConfigRoot *cfg_root, ServerInfo *slots, int slot_index,
                                const char *aaa_profile_id);
/* The driver's server collection into desired.auth_servers/acct_servers. */
int eth_collect_servers(EthPortRun *run);
int apcfg_eth_setup_eth_radius(XactInfo *xact, const char *ifname, const EthPortCfg *desired);

/* dot1x/nas_id.cpp */
int eth_nas_id_type_hdlr(const void *value, void *ctx);
int eth_user_defined_nas_id_hdlr(const void *value, void *ctx);
int eth_nas_id_delimiter_step(EthPortRun *run);

/* dot1x/supplicant.cpp */
int eth_role_supplicant_hdlr(const void *value, void *ctx);
int eth_role_supplicant_str_hdlr(const void *value, void *ctx);

/* lldp/lldp.cpp */
int eth_lldp_port_step(EthPortRun *run);
int apcfg_set_lldp(XactInfo *xact, const LldpSettings *lldp);

#endif
