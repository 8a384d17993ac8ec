// PLACEHOLDER: replaced by the owner of this step.
#include "eth_steps.h"

int apcfg_get_tunnel_slot_index(const char *, const TunnelInfo *) { return -1; }
int eth_access_network_type_hdlr(const void *, void *) { return 0; }
