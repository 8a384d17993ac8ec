// PLACEHOLDER: replaced by the owner of this step.
#include "eth_steps.h"

void set_dnscache_key(KvdHandle) {}
