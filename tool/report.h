// What ethcfg prints about a run: the human report and the --json document.
#ifndef ETHCFG_REPORT_H
#define ETHCFG_REPORT_H

#include <ostream>
#include <string>

#include "apcfg_host.h"
#include "plugin_run.h"
#include "secret_mask.h"

namespace ethcfg {

struct ReportOptions {
    std::string config_path;
    std::string platform_name; // "the built-in 4-port access point", the file or the host
    agent::Level min_level = agent::Level::Warn;
    bool trace = false;
    bool show_secrets = false;
};

// Log text without its trailing newline.
std::string log_text(const agent::LogLine &line);

// The result, the changes per port, the log at min_level and up, the
// platform calls when asked for.
void print_apply(std::ostream &out, const RunOutcome &run, const ReportOptions &options);

// The changes the apply would make and whether it would succeed.
void print_plan(std::ostream &out, const RunOutcome &run, const ReportOptions &options);

// {"status", "changed", "restart_flags", "log", "trace", "platform"} on one
// line; for a host also "commit_error" (null when the commit worked),
// "notices" and "actions" (what was done to the host). A plan prints the
// same document, as the apply would report it, with nothing done.
std::string json_report(const RunOutcome &run, const ReportOptions &options);

} // namespace ethcfg

#endif
