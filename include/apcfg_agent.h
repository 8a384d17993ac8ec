/*
 * What the configuration agent offers its plug-ins: logging, the log
 * suffix texts and the sub-configuration service.
 */
#ifndef APCFG_AGENT_H
#define APCFG_AGENT_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define APCFG_PRINTF(fmt_idx, arg_idx) __attribute__((format(printf, fmt_idx, arg_idx)))
#else
#define APCFG_PRINTF(fmt_idx, arg_idx)
#endif

/* The first argument is the log facility; plug-ins pass 0x100. */
#define APCFG_LOG_FACILITY 0x100

int apcfg_log_debug(int facility, const char *fmt, ...) APCFG_PRINTF(2, 3);
int apcfg_log_info(int facility, const char *fmt, ...) APCFG_PRINTF(2, 3);
int apcfg_log_warn(int facility, const char *fmt, ...) APCFG_PRINTF(2, 3);
int apcfg_log_error(int facility, const char *fmt, ...) APCFG_PRINTF(2, 3);

/* Log line suffixes; entry k is appended to lines that end ". %s". */
#define APCFG_ST_LOG_STR_COUNT 32
#define APCFG_ST_ETH 0
#define APCFG_ST_XACT 18
#define APCFG_ST_INPUT 19
#define APCFG_ST_DNSCACHE 20
extern const char *const apcfg_st_log_str[APCFG_ST_LOG_STR_COUNT];

/* A field handler: 0 done, nonzero failure. */
typedef int (*SubCfgHandler)(const void *value_ref, void *ctx);

#define SUB_CFG_KIND_FLAGGED 1 /* present_ref: the one-byte has_ flag */
#define SUB_CFG_KIND_STRING 2  /* present_ref: the string pointer itself */

typedef struct SubCfgDesc {
    int kind;
    const void *present_ref;
    const void *value_ref;
    const char *key;
    SubCfgHandler handler;
    SubCfgHandler handler2; /* kind 2 with a null string, or null */
    void *ctx;
} SubCfgDesc;

/* Runs the handlers in list order; the first nonzero result is returned. */
int apcfg_set_gpb_sub_cfg(const SubCfgDesc *list, int count);

#ifdef __cplusplus
}
#endif

#endif
