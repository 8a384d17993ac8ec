// The 802.1X values a set refuses before anything is stored: each check
// gives kOk or the status whose kvd_strerror text says why. The daemon
// writers (portaccess/) apply the same rules again when they write.
#ifndef KVD_LINUX_DOT1X_VALUES_H
#define KVD_LINUX_DOT1X_VALUES_H

#include "kvd.h"

namespace kvdlinux {

int role_status(int role);
int nas_id_type_status(int type);
int nas_id_delimiter_status(int delimiter);
// hostapd's file is line-based: no control character, RADIUS's 253 bytes.
int nas_id_status(const char *text);
// wpa_supplicant gets identity and password in hex: any byte, 255 at most.
int credential_status(const char *text);
// Every address empty or an IP address, every port 0..65535, every secret
// free of control characters.
int servers_status(const char addr[KVD_AAA_SERVERS][KVD_AAA_ADDR_LEN], const int port[KVD_AAA_SERVERS],
                   const char secret[KVD_AAA_SERVERS][KVD_AAA_SECRET_LEN]);

// A guest VLAN (0: none) on a port with the given VLAN awareness and VLAN
// tuple: 1..4094, only on a VLAN-aware port, never VLAN 1 (the host's own)
// nor the port's untagged VLAN or (a trunk's) tagged members, which the
// guest state would otherwise hand to whoever is behind the port.
int guest_vid_status(int vid, int vlan_aware, int type, int untag_id, const char *members);
// The same with the port's settings as text: "VLAN_AWARE TYPE UNTAG_ID
// MEMBERS" (ethcfg validate --host).
int guest_vid_text_status(int vid, const char *port);

} // namespace kvdlinux

#endif
