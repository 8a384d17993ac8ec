// What ethcfg prints about a run: the human report and the --json document.
#ifndef ETHCFG_REPORT_H
#define ETHCFG_REPORT_H

#include <ostream>
#include <string>
#include <vector>

#include "apcfg_host.h"
#include "plugin_run.h"
#include "secret_mask.h"
#include "state_diff.h"
#include "value_names.h"

namespace ethcfg {

struct ReportOptions {
    std::string config_path;
    std::string platform_name; // "the built-in 4-port access point", the file or the host
    agent::Level min_level = agent::Level::Warn;
    bool trace = false;
    bool show_secrets = false;
    BridgeNames bridges; // a host's bridge names, for the names beside bridge numbers
};

// The changes rows of a run as the reports show them: names beside coded
// values, secrets masked unless options.show_secrets.
std::vector<SettingChange> change_rows(const RunOutcome &run, const ReportOptions &options);

// "FN#N" of a --fail fault, and why one did not fire.
std::string fault_name(const kvdsim::Fault &fault);
std::string unfired_reason(const FaultResult &fault);
// One warning line per --fail fault that never fired.
void warn_unfired_faults(std::ostream &err, const RunOutcome &run);

// Log text without its trailing newline.
std::string log_text(const agent::LogLine &line);

// The result, the changes per port, the log at min_level and up, the
// platform calls when asked for.
void print_apply(std::ostream &out, const RunOutcome &run, const ReportOptions &options);

// The changes the apply would make and whether it would succeed.
void print_plan(std::ostream &out, const RunOutcome &run, const ReportOptions &options);

// {"status", "changed", "restart_flags", "log", "trace", "changes", "faults",
// "platform"} on one line; for a host also "commit_error" (null when the
// commit worked), "notices" and "actions" (what was done to the host). A
// plan prints the same document, as the apply would report it, with
// nothing done.
std::string json_report(const RunOutcome &run, const ReportOptions &options);

} // namespace ethcfg

#endif
