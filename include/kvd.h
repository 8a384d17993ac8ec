/*
 * System-manager library interface. Every call returns a status (0 success)
 * unless noted. Interface names are NUL-terminated in 16-byte buffers.
 */
#ifndef KVD_H
#define KVD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque, pointer-sized handle to a system-manager session. */
typedef struct KvdSession *KvdHandle;

#define KVD_IFNAME_LEN 16
#define KVD_AAA_SERVERS 3
#define KVD_AAA_ADDR_LEN 46
#define KVD_AAA_SECRET_LEN 65

/* A port's RADIUS server list in the form kvd_eth1x_pgetAAA and
 * kvd_eth1x_setAAA exchange it: six parallel arrays, in this order. */
typedef struct AaaServerTables {
    char auth_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN];
    int auth_port[KVD_AAA_SERVERS];
    char auth_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN];
    char acct_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN];
    int acct_port[KVD_AAA_SERVERS];
    char acct_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN];
} AaaServerTables;

/* A read with nothing to report: it succeeded and wrote nothing. */
#define KVD_NOT_SET 1

int is_kvd_error(int status, int flag);
const char *kvd_strerror(int status);

/* Ports and interfaces. */
int kvd_eth_pgetNumPorts(KvdHandle h); /* the count itself */
int kvd_eth_getPort2Eth(int port, char *name);
int kvd_if_isNameEth(const char *name); /* nonzero: an Ethernet name */
int kvd_eth_pgetPortState(KvdHandle h, int port, int *state);
int kvd_eth_setPortState(KvdHandle h, int port, int state);

/* VLAN tuple and bridges. */
int kvd_if_pgetVlanConfig(KvdHandle h, const char *ifname, int *bridge, int *type, int *untag_id,
                          char *members, int size);
int kvd_if_setVlanConfig(KvdHandle h, const char *ifname, int bridge, int type, int untag_id,
                         const char *members);
int kvd_if_pgetAttachedBridge(KvdHandle h, const char *ifname, int *bridge);
int kvd_if_pgetVirtualAttachedBridge(KvdHandle h, const char *ifname, int *bridge);
int kvd_if_setAttachedBridge(KvdHandle h, const char *ifname, int bridge);

/* 802.1X. The is* reads return the value itself (1 on, 0 off). */
int kvd_eth1x_isMacBypassEnabled(KvdHandle h, const char *ifname);
int kvd_eth1x_isVLANAwareEnabled(KvdHandle h, const char *ifname);
int kvd_eth1x_pgetRole(KvdHandle h, const char *ifname, int *role);
int kvd_eth1x_pgetProfileID(KvdHandle h, const char *ifname, int *id);
int kvd_eth1x_pgetGuestVID(KvdHandle h, const char *ifname, int *vid);
int kvd_eth1x_pgetNASIDType(KvdHandle h, const char *ifname, int *type);
int kvd_eth1x_pgetNASIDDelimiter(KvdHandle h, const char *ifname, int *delimiter);
int kvd_eth1x_setRole(KvdHandle h, const char *ifname, int role);
int kvd_eth1x_setMacBypass(KvdHandle h, const char *ifname, int enable);
int kvd_eth1x_setVLANAware(KvdHandle h, const char *ifname, int enable);
int kvd_eth1x_setGuestVID(KvdHandle h, const char *ifname, int vid);
int kvd_eth1x_setNASIDType(KvdHandle h, const char *ifname, int type);
int kvd_eth1x_setNASIDDelimiter(KvdHandle h, const char *ifname, int delimiter);
int kvd_eth1x_psetProfileID(KvdHandle h, const char *ifname, int id, int extra);
int kvd_eth1x_psetVLANAware(KvdHandle h, const char *ifname, int enable, int extra);
int kvd_eth1x_pgetNASID(KvdHandle h, const char *ifname, char *buf, int size);
int kvd_eth1x_pgetEAPIdentity(KvdHandle h, const char *ifname, char *buf, int size);
int kvd_eth1x_pgetEAPPassword(KvdHandle h, const char *ifname, char *buf, int size);
int kvd_eth1x_setNASID(KvdHandle h, const char *ifname, const char *text);
int kvd_eth1x_psetEAPIdentity(KvdHandle h, const char *ifname, const char *text);
int kvd_eth1x_psetEAPPassword(KvdHandle h, const char *ifname, const char *text);
int kvd_eth1x_pgetAAA(KvdHandle h, const char *ifname, char auth_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN],
                      int auth_port[KVD_AAA_SERVERS], char auth_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN],
                      char acct_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN], int acct_port[KVD_AAA_SERVERS],
                      char acct_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN]);
int kvd_eth1x_setAAA(KvdHandle h, const char *ifname, const char auth_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN],
                     const int auth_port[KVD_AAA_SERVERS],
                     const char auth_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN],
                     const char acct_addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN],
                     const int acct_port[KVD_AAA_SERVERS],
                     const char acct_secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN]);

/* Board. */
int kvd_bsp_getMACBase(char *buf, int size);

/* LLDP. */
int kvd_lldpd_isEnabled(KvdHandle h); /* 1 on, 0 off */
int kvd_lldpd_setEnable(KvdHandle h, int enable);
int kvd_lldpd_pgetInterval(KvdHandle h, int *interval);
int kvd_lldpd_setInterval(KvdHandle h, int interval);
int kvd_lldpd_pgetHoldtime(KvdHandle h, int *holdtime);
int kvd_lldpd_setHoldtime(KvdHandle h, int holdtime);
int kvd_lldpd_pgetMgmt(KvdHandle h, int *mgmt);
int kvd_lldpd_setMgmt(KvdHandle h, int mgmt);
int kvd_lldpd_psetIfname(KvdHandle h, int enable, const char *ifname, int extra);

/* WAN detection (DWPD): mode 1 is AUTO. */
int kvd_lan_getWanDetectMode(KvdHandle h, int *mode);

/* DNS cache and mesh. */
int kvd_dnscache_isEnabled(KvdHandle h, const char *ifname); /* 1 on, 0 off */
int kvd_dnscache_psetEnable(KvdHandle h, const char *ifname, int enable);
int kvd_meshd_isEnabled(KvdHandle h); /* 1 on, 0 off */
/* Nonzero when the real interface name was written into buf. */
int kvd_wlan_real_iface(KvdHandle h, const char *name, char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif
