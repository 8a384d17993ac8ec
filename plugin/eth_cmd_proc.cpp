// The plug-in's only entry: log the command, then hand it to the handler
// of its data type and return that handler's status unchanged.
#include <cstdint>

#include "eth_cmd.h"
#include "eth_log.h"
#include "eth_steps.h"

namespace {

using DataTypeHandler = int (*)(EthCmd *cmd);

// Indexed by EthCmd.data_type.
constexpr DataTypeHandler kDataTypeTable[] = {
    apcfg_eth_set_eth_cfg, // ETH_DATA_TYPE_ETH_CFG
};

constexpr uint32_t kDataTypeCount = sizeof kDataTypeTable / sizeof kDataTypeTable[0];

} // namespace

extern "C" int eth_cmd_proc(EthCmd *cmd)
{
    // Without a command there is no data type to report, only the refusal.
    if (!cmd) {
        ETH_LOG(error, "eth_cmd_proc", "%s:%d No xact info.. %s\n", ETH_ST(APCFG_ST_XACT));
        return -1;
    }

    ETH_LOG(info, "eth_cmd_proc", "%s:%d Data type : [%d]. %s\n", static_cast<int>(cmd->data_type),
            ETH_ST(APCFG_ST_ETH));

    // The table has one entry; anything else must not index it.
    if (cmd->data_type >= kDataTypeCount) {
        ETH_LOG(error, "eth_cmd_proc", "%s:%d Unsupported data type: [%d]. %s\n",
                static_cast<int>(cmd->data_type), ETH_ST(APCFG_ST_ETH));
        return -1;
    }

    return kDataTypeTable[cmd->data_type](cmd);
}
