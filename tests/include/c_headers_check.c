/* Compiled as C99: the public records and interfaces must stay valid C. */
#include "apcfg_agent.h"
#include "eth_cmd.h"
#include "eth_config.h"
#include "kvd.h"

int eth_c_headers_check(void);
int eth_c_headers_check(void)
{
    EthCmd cmd = {0};
    SubCfgDesc desc = {0};
    ConfigRoot *root = 0;
    (void)desc;
    (void)root;
    return (int)cmd.data_type + (int)sizeof(XactInfo) + (int)sizeof(ServerInfo);
}
