// PLACEHOLDER: replaced by the owner of this step.
#include "eth_steps.h"

int eth_lldp_port_step(EthPortRun *) { return 0; }
int apcfg_set_lldp(XactInfo *, const LldpSettings *) { return 0; }
