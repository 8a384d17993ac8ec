/* One port's values in the platform's form, and the field-handler context. */
#ifndef ETH_PORT_CFG_H
#define ETH_PORT_CFG_H

#include <stdint.h>

#include "eth_cmd.h"

#define ETH_MEMBERS_LEN 256

typedef struct EthPortCfg {
    int32_t state;
    int32_t type;
    int32_t untag_id;
    char members[ETH_MEMBERS_LEN];
    int32_t mac_bypass;
    int32_t role;
    int32_t bridge;
    int32_t vlan_aware;
    int32_t guest_vid;
    int32_t profile_id;
    ServerInfo auth_servers[ETH_SERVER_SLOTS];
    ServerInfo acct_servers[ETH_SERVER_SLOTS];
} EthPortCfg;

/* Handed to each field handler of the driver's list; unused fields stay null. */
typedef struct EthHdlrCtx {
    XactInfo *xact;
    const EthProfile *profile;
    const char *ifname;
    EthPortCfg *desired;
    const EthPortCfg *current;
    uint32_t *vlan_changed;
    int32_t *nas_id_mode;
    const EthPort *port;
} EthHdlrCtx;

/* The driver's view of the port being applied, shared with its later steps. */
typedef struct EthPortRun {
    XactInfo *xact;
    const ConfigRoot *cfg_root;
    const EthProfile *profile;
    const EthPort *port;
    int index;
    const char *ifname;
    const EthPortCfg *current;
    EthPortCfg *desired;
    uint32_t vlan_changed;
    int32_t *nas_id_delimiter; /* per driver call, kept across ports */
} EthPortRun;

#endif
