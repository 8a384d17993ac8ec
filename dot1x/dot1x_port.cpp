// PLACEHOLDER: replaced by the owner of this step.
#include "eth_steps.h"

int eth_dot1x_step(EthPortRun *) { return 0; }
