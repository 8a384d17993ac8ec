/*
 * The command record and transaction context the agent hands to the
 * Ethernet plug-in, and the plug-in's exported symbols.
 */
#ifndef ETH_CMD_H
#define ETH_CMD_H

#include <stdint.h>

#include "eth_config.h"
#include "kvd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Transaction context; the plug-in writes only changed and restart_flags. */
typedef struct XactInfo {
    KvdHandle kvd_handle; /* null: no usable context */
    ConfigRoot *cfg_root;
    uint32_t restart_flags;
    uint32_t changed;
    TunnelInfo *tunnel_info;
    uint32_t is_gateway_ap;
} XactInfo;

#define ETH_DATA_TYPE_ETH_CFG 0u

typedef struct EthCmd {
    uint32_t data_type;
    XactInfo *xact;
} EthCmd;

/* One RADIUS server slot in the platform's form. */
#define ETH_SERVER_ADDR_LEN 46
#define ETH_SERVER_SECRET_LEN 65
#define ETH_SERVER_SLOTS 3

typedef struct ServerInfo {
    char addr[ETH_SERVER_ADDR_LEN];
    int32_t port;
    char secret[ETH_SERVER_SECRET_LEN];
} ServerInfo;

/* Fills slots[slot_index] for an AAA profile id; 0 on success. */
typedef int (*EthServerFiller)(const ConfigRoot *cfg_root, ServerInfo *slots, int slot_index,
                               const char *aaa_profile_id);

/* Indexed by the proxy flag: [0] AAA profile servers, [1] the local proxy. */
#define ETH_SERVER_FILLERS 2

#if defined(__GNUC__)
#define ETH_EXPORT __attribute__((visibility("default")))
#else
#define ETH_EXPORT
#endif

ETH_EXPORT int eth_cmd_proc(EthCmd *cmd);
ETH_EXPORT extern EthServerFiller eth_auth_server_table[ETH_SERVER_FILLERS];
ETH_EXPORT extern EthServerFiller eth_acct_server_table[ETH_SERVER_FILLERS];

typedef int (*EthCmdProcFn)(EthCmd *cmd);
#define ETH_CMD_PROC_SYMBOL "eth_cmd_proc"

#ifdef __cplusplus
}
#endif

#endif
