// PLACEHOLDER: replaced by the owner of this step.
#include "eth_steps.h"

int eth_role_supplicant_hdlr(const void *, void *) { return 0; }
int eth_role_supplicant_str_hdlr(const void *, void *) { return 0; }
