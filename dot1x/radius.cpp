// PLACEHOLDER: replaced by the owner of this step.
#include "eth_steps.h"

EthServerFiller eth_auth_server_table[ETH_SERVER_FILLERS] = {nullptr, nullptr};
EthServerFiller eth_acct_server_table[ETH_SERVER_FILLERS] = {nullptr, nullptr};
int eth_collect_servers(EthPortRun *) { return 0; }
int apcfg_eth_setup_eth_radius(XactInfo *, const char *, const EthPortCfg *) { return 0; }
