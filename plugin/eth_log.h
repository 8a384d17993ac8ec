/*
 * Every plug-in log line starts "%s:%d " with the operation it belongs to
 * and the source line; ETH_LOG supplies both so call sites give only the
 * format (kept whole, as the agent's log readers expect it) and the values.
 */
#ifndef ETH_LOG_H
#define ETH_LOG_H

#include "apcfg_agent.h"

#define ETH_LOG(level, op, fmt, ...) \
    apcfg_log_##level(APCFG_LOG_FACILITY, fmt, op, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

/* The agent's suffix text k, for formats that end ". %s". */
#define ETH_ST(k) (apcfg_st_log_str[(k)])

/* Operation names that differ from the C++ function writing the line. */
#define OP_DRIVER "apcfg_eth_set_eth_cfg"

#endif
