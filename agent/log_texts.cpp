// The texts that end most plug-in log lines, by entry.
#include "apcfg_agent.h"

extern "C" const char *const apcfg_st_log_str[APCFG_ST_LOG_STR_COUNT] = {
    "[eth]",  "[st1]",  "[st2]",  "[st3]",   "[st4]",      "[st5]",  "[st6]",  "[st7]",
    "[st8]",  "[st9]",  "[st10]", "[st11]",  "[st12]",     "[st13]", "[st14]", "[st15]",
    "[st16]", "[st17]", "[xact]", "[input]", "[dnscache]", "[st21]", "[st22]", "[st23]",
    "[st24]", "[st25]", "[st26]", "[st27]",  "[st28]",     "[st29]", "[st30]", "[st31]",
};
