/*
 * The Ethernet area of the agent's decoded configuration record, as the
 * plug-in reads it. Optional fields are preceded by a one-byte has_ flag;
 * strings are NUL-terminated and may be null.
 */
#ifndef ETH_CONFIG_H
#define ETH_CONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Capacities of the fixed tables in ConfigRoot: up to 32 AAA profiles with two servers each, and
   256 Ethernet profiles. */
#define ETH_AAA_PROFILE_MAX 32
#define ETH_PROFILE_MAX 256
#define ETH_AAA_SERVER_MAX 2
#define ETH_TUNNEL_SLOTS 3
/* Each of the three tunnel slots is 37 bytes, so a TunnelInfo holds 111 bytes. */
#define ETH_TUNNEL_ID_LEN 37

/* entry_flags: 0 ends the profile table, this bit skips the entry. */
#define ETH_ENTRY_SKIP 0x4u

/* One byte wide, which is why every has_ flag, and the flag a SUB_CFG_KIND_FLAGGED descriptor
   points at, is a single byte. */
typedef uint8_t pb_bool;

typedef struct AaaServer {
    char *addr;
    char *addr_alt;
    pb_bool has_port;
    int32_t port;
    char *secret;
} AaaServer;

typedef struct AaaProfile {
    char *profile_id;
    int32_t addr_type; /* 2 selects addr_alt */
    /* A profile carries at most two servers, while the platform's ServerInfo list has three slots. */
    AaaServer servers[ETH_AAA_SERVER_MAX];
} AaaProfile;

typedef struct EthPort {
    pb_bool has_profile_id;
    int32_t profile_id;
    pb_bool has_untag_id;
    int32_t untag_id;
    char *vlan_members;
    pb_bool has_state;
    int32_t state;
    pb_bool has_vlan_override;
    pb_bool vlan_override;
} EthPort;

typedef struct RoleSupplicant {
    pb_bool has_mode;
    int32_t mode; /* 0: from base MAC, 1: user/password */
    char *user;
    char *password;
} RoleSupplicant;

typedef struct Authenticator {
    pb_bool has_auth_proxy;
    pb_bool auth_proxy;
    pb_bool has_acct_proxy;
    pb_bool acct_proxy;
    char *auth_profile_id;
    char *acct_profile_id;
    pb_bool has_mac_bypass;
    pb_bool mac_bypass;
} Authenticator;

typedef struct SupplicantAcct {
    pb_bool has_acct_proxy;
    pb_bool acct_proxy;
    char *acct_profile_id;
} SupplicantAcct;

typedef struct EthProfile {
    pb_bool has_id;
    int32_t id;
    pb_bool has_auth_role;
    int32_t auth_role;
    pb_bool has_type;
    int32_t type;
    pb_bool has_untag_id;
    int32_t untag_id;
    char *vlan_members;
    pb_bool has_dvlan;
    pb_bool dvlan;
    pb_bool has_role_supplicant;
    RoleSupplicant role_supplicant;
    pb_bool has_authenticator;
    Authenticator authenticator;
    pb_bool has_supplicant_acct;
    SupplicantAcct supplicant_acct;
    pb_bool has_nas_id_type;
    int32_t nas_id_type;
    pb_bool has_nas_id_delimiter;
    int32_t nas_id_delimiter;
    char *user_defined_nas_id;
    pb_bool has_guest_vid;
    int32_t guest_vid;
    char *tunnel_id;
    pb_bool has_access_network_type;
    int32_t access_network_type;
    /* Has no has_ flag: a zero value ends the profile table, so a reader stops at the first such
       entry or after ETH_PROFILE_MAX entries. */
    uint32_t entry_flags;
} EthProfile;

typedef struct LldpSettings {
    pb_bool has_enable;
    pb_bool enable;
    pb_bool has_mgmt;
    pb_bool mgmt;
    pb_bool has_interval;
    int32_t interval;
    pb_bool has_holdtime;
    int32_t holdtime;
} LldpSettings;

/* The AAA and Ethernet profile tables are held inline, while the port list is reached through the
   eth_ports pointer. */
typedef struct ConfigRoot {
    AaaProfile aaa_profiles[ETH_AAA_PROFILE_MAX];
    pb_bool has_eth_ports;
    /* The number of EthPort entries that eth_ports points to, read together with has_eth_ports. */
    uint32_t eth_ports_count;
    EthPort *eth_ports;
    pb_bool has_lldp;
    LldpSettings lldp;
    EthProfile eth_profiles[ETH_PROFILE_MAX];
} ConfigRoot;

/* The agent's tunnel record; slots are not necessarily NUL-terminated. */
typedef struct TunnelInfo {
    /* Because a full 37-byte id has no terminator, a reader must bound each slot by
       ETH_TUNNEL_ID_LEN rather than rely on strlen. */
    char tunnel_ids[ETH_TUNNEL_SLOTS][ETH_TUNNEL_ID_LEN];
} TunnelInfo;

#ifdef __cplusplus
}
#endif

#endif
