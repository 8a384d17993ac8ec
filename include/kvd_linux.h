/*
 * Host side of the Linux system-manager backend (the libkvd.so built in
 * platform/linux/): opening a host from its HOST.json, the commit that the host
 * calls once after eth_cmd_proc returns, and stopping what the backend
 * started. The plug-in never calls these; it only sees kvd.h.
 *
 * One host is open per process at a time: the calls of kvd.h that take no
 * handle (kvd_eth_getPort2Eth, kvd_if_isNameEth, kvd_bsp_getMACBase) answer
 * for it.
 */
#ifndef KVD_LINUX_H
#define KVD_LINUX_H

#include "kvd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags. Read-only: nothing is created or written (no state
 * directory, bridge, store, daemon or rule); every set fails. */
#define KVD_LINUX_READ_ONLY 1
/* Dry run: opened as read-only (no directory, lock, store write), but
 * every set is checked and kept in memory (the store's and the kernel's
 * model: a moved port or a new bridge exists only there), raising the
 * notices a real set would; the commit works out what it would do to the
 * host (kvd_linux_action) and does none of it. */
#define KVD_LINUX_DRY_RUN 2

/* What an open host has done since it was opened. */
typedef struct KvdLinuxStats {
    unsigned long netlink_requests;  /* requests sent to the kernel, dumps included */
    unsigned long processes_spawned; /* daemons and helpers started */
    unsigned long store_writes;      /* atomic rewrites of the store file */
    unsigned long daemon_reconfigs;  /* daemons reconfigured or restarted at commit */
} KvdLinuxStats;

/* Opens the host that host_file describes: its state directory is locked
 * (read-write opens; a second process waits up to 10 s), then the kernel is
 * read. On failure returns nonzero, *out stays null and err holds one line
 * naming the file. The first kvd.h call after each commit starts a new
 * transaction and reads the kernel again. */
int kvd_linux_open(const char *host_file, int flags, KvdHandle *out, char *err, int err_size);

/* Brings every daemon to the stored settings: each one whose settings
 * changed since the open (or the last commit) is reconfigured or restarted
 * once; one that should run but does not is started; nothing else is
 * touched. Then writes the store once when the sets changed it. 0, or
 * nonzero with one line in err. */
int kvd_linux_commit(KvdHandle h, char *err, int err_size);

/* Notices the backend raised since the open, one line each (for example
 * that VLAN membership is not enforced on this kernel); index from 0.
 * Returns 0 and fills buf while index is in range, else nonzero. */
int kvd_linux_notice(KvdHandle h, int index, char *buf, int size);

int kvd_linux_stats(KvdHandle h, KvdLinuxStats *out);

/* What the backend did to the host since the open, in order, one line
 * each: a bridge created, a port moved or locked, a daemon started,
 * reconfigured, restarted or stopped (with its pid), the firewall table
 * added or removed. In a dry run, what it would do (no pids). Index from
 * 0; 0 and buf filled while in range, else nonzero. */
int kvd_linux_action(KvdHandle h, int index, char *buf, int size);

/* Before an apply changes anything: whether this process may change the
 * host (CAP_NET_ADMIN in its effective set), whether the longest control
 * socket path under the state directory fits a Unix socket address, and
 * whether the daemons' programs are installed (all of them: which ones a
 * commit needs depends on the settings the plug-in makes). Reads HOST.json
 * only. 0, or nonzero with one line in err. */
int kvd_linux_preflight(const char *host_file, char *err, int err_size);

/* The per-port LLDP switch as stored (kvd_lldpd_psetIfname has no read in
 * kvd.h): 1 on, 0 off; -2 for a name that is not a port or a handle that
 * is not the open host's. */
int kvd_linux_lldp_port_enabled(KvdHandle h, const char *ifname);

/* The state directory the backend uses for host_file, as it resolves it
 * (absolute, "." parts and repeated slashes gone), so that a reader finds
 * the daemons' files where the backend put them. Reads HOST.json only.
 * 0 with the path in buf; nonzero with one line naming the file in buf
 * (or a too small buf: nonzero, buf holds "" ). */
int kvd_linux_state_dir(const char *host_file, char *buf, int size);

/* What `ethcfg status` shows of host_file's host, read only (no lock, nothing
 * written): per port the link, bridge, 802.1X role, lock, clients or
 * supplicant state and LLDP neighbours; every daemon with its pid and
 * whether it should run; the problems found (a port open to a client its
 * authenticator did not let in, a daemon missing, a port absent from this
 * network namespace). One JSON document, in the layout
 * platform/linux/status/status_model_json.h writes. 0 with it in buf; 2 when buf
 * (size bytes) is too small, with the size it needs in *needed (also set
 * on 0); 1 with one line naming the file in err when the host cannot be
 * read. */
int kvd_linux_status(const char *host_file, char *buf, int size, int *needed, char *err, int err_size);

/* HOST.json as the backend reads it, checked (not the interfaces):
 * {"ports": [names], "bridges": {"number": "name"}, "state_dir": path}.
 * Returns as kvd_linux_status. */
int kvd_linux_check_host(const char *host_file, char *buf, int size, int *needed, char *err, int err_size);

/* What kvd_linux_check_value checks: a number (port state, VLAN type, LLDP
 * times) or a text (the rest), by the rules the sets apply. */
#define KVD_LINUX_CHECK_PORT_STATE 1
#define KVD_LINUX_CHECK_VLAN_TYPE 2
#define KVD_LINUX_CHECK_LLDP_INTERVAL 3
#define KVD_LINUX_CHECK_LLDP_HOLDTIME 4
#define KVD_LINUX_CHECK_VLAN_MEMBERS 5
#define KVD_LINUX_CHECK_NAS_ID 6
#define KVD_LINUX_CHECK_SERVER_ADDRESS 7
#define KVD_LINUX_CHECK_SECRET 8
/* A guest VLAN (number) on a port whose settings text gives as
 * "VLAN_AWARE TYPE UNTAG_ID MEMBERS" (MEMBERS: the rest, may be empty). */
#define KVD_LINUX_CHECK_GUEST_VID 9

/* Whether a set would take the value: 0, or the status it would return
 * (kvd_strerror's text for it, or a closer reason, in why). Needs no open
 * host. */
int kvd_linux_check_value(int kind, const char *text, int number, char *why, int why_size);

/* Closes the host; daemons keep running. Sets since the last commit are
 * written to the store (not to the daemons). Null is ignored. */
void kvd_linux_close(KvdHandle h);

/* Takes the state directory's lock as an open does (waiting up to 10 s),
 * then stops every daemon the backend started for it and removes the
 * firewall rules it added. Interfaces, bridges and the
 * store stay. 0, or nonzero with one line in err. */
int kvd_linux_down(const char *host_file, char *err, int err_size);

/* kvd_linux_down, and what it stopped or removed in actions, one line
 * each ended by a newline ("" when nothing was running); a list longer
 * than actions_size is cut at a line. */
int kvd_linux_down_actions(const char *host_file, char *actions, int actions_size, char *err, int err_size);

/* Lock flags: every port of HOST.json, not only the authenticator ports. */
#define KVD_LINUX_LOCK_ALL 1

/* For an early boot step, before any network configuration: closes every
 * port of host_file that the store makes an 802.1X authenticator port
 * (every port with KVD_LINUX_LOCK_ALL, or when there is no store to go
 * by): the bridge port locked with learning off and its forwarding
 * entries removed, or, where the kernel does not hold the lock, taken out
 * of its bridge. Starts nothing and writes only the state directory's
 * marks, by which the next commit opens again a port that is then no
 * authenticator port. What it did in actions, a line per port ended by a
 * newline. 0; 1 with one line in err naming each port it could not
 * close (and the ports it could are closed); 2 when HOST.json cannot be
 * used (nothing done). */
int kvd_linux_lock(const char *host_file, int flags, char *actions, int actions_size, char *err,
                   int err_size);

#ifdef __cplusplus
}
#endif

#endif
