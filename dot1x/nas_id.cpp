// PLACEHOLDER: replaced by the owner of this step.
#include "eth_steps.h"

int eth_nas_id_type_hdlr(const void *, void *) { return 0; }
int eth_user_defined_nas_id_hdlr(const void *, void *) { return 0; }
int eth_nas_id_delimiter_step(EthPortRun *) { return 0; }
