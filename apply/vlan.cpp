// PLACEHOLDER: replaced by the owner of this step.
#include "eth_steps.h"

int eth_vlan_type_hdlr(const void *, void *) { return 0; }
int eth_untag_id_hdlr(const void *, void *) { return 0; }
int eth_vlan_members_hdlr(const void *, void *) { return 0; }
int eth_vlan_stage(EthPortRun *, int *skip_port) { *skip_port = 0; return 0; }
int apcfg_eth_set_vlan_eth(XactInfo *, int, const char *, const EthPortCfg *) { return 0; }
