// What ethcfg says about a host beyond the settings: the actions an apply
// took (or a plan would take) and what down stopped, as text and JSON.
#ifndef ETHCFG_HOST_REPORT_H
#define ETHCFG_HOST_REPORT_H

#include <ostream>
#include <string>
#include <vector>

#include "host_backend.h"
#include "plugin_run.h"

namespace ethcfg {

// "Host actions: N" and a line each; for a plan, those the commit would
// take. Nothing for a simulated access point.
void print_host_actions(std::ostream &out, const RunOutcome &run, bool plan);

// A JSON array of strings.
std::string json_lines(const std::vector<std::string> &lines);

// down's report: what it stopped or removed, or that nothing was running.
void print_down(std::ostream &out, const DownOutcome &down, const std::string &platform_name);
// {"host", "error" (null when down worked), "actions"} on one line.
std::string down_json(const DownOutcome &down, const std::string &host_file);

} // namespace ethcfg

#endif
