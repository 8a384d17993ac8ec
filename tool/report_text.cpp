// The human report: short sections with aligned columns.
#include <algorithm>
#include <cstddef>
#include <iomanip>

#include "host_report.h"
#include "report.h"
#include "state_diff.h"

namespace ethcfg {

namespace {

// plural(1, "port") gives "1 port"; plural(0, "error") gives "0 errors".
std::string plural(std::size_t n, const char *word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Control bytes below 0x20 and DEL become '?', so a newline or escape in a log line or notice
// cannot break the one-line layout; bytes from 0x80 up pass through, keeping UTF-8 text intact.
std::string printable(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    return out;
}

void print_changes(std::ostream &out, const RunOutcome &run, const ReportOptions &options)
{
    const auto changes = change_rows(run, options);
    if (changes.empty()) {
        out << "No settings changed.\n";
        return;
    }
    // A port is counted once per run of consecutive rows with its scope, while "ap" rows only set
    // globals.
    std::size_t ports = 0;
    bool globals = false;
    // The widths start at the header lengths ("PORT" 4, "SETTING" 7, "OLD" 3) so the headers
    // always fit; the NEW column is last and never padded.
    std::size_t w_scope = 4;
    std::size_t w_setting = 7;
    std::size_t w_before = 3;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto &c = changes[i];
        if (c.scope == "ap")
            globals = true;
        else if (i == 0 || c.scope != changes[i - 1].scope)
            ++ports;
        w_scope = std::max(w_scope, c.scope.size());
        w_setting = std::max(w_setting, c.setting.size());
        w_before = std::max(w_before, c.before.size());
    }
    // Three rows on eth0, eth1 and ap print "Changes: 3 settings on 2 ports and the access point";
    // ap rows alone give "... on the access point".
    out << "Changes: " << plural(changes.size(), "setting") << " on ";
    if (ports > 0)
        out << plural(ports, "port") << (globals ? " and " : "");
    out << (globals ? "the access point" : "") << "\n";
    const auto row = [&](const std::string &scope, const std::string &setting, const std::string &before,
                         const char *arrow, const std::string &after) {
        out << "  " << std::left << std::setw(static_cast<int>(w_scope)) << scope << "  "
            << std::setw(static_cast<int>(w_setting)) << setting << "  "
            << std::setw(static_cast<int>(w_before)) << before << "  " << arrow << "  " << after << "\n";
    };
    // A blank arrow keeps the header aligned with the arrow column of the rows below.
    row("PORT", "SETTING", "OLD", " ", "NEW");
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto &c = changes[i];
        // The scope is printed only on the first row of each run and left blank under it.
        const bool same_scope = i > 0 && c.scope == changes[i - 1].scope;
        row(same_scope ? "" : c.scope, c.setting, c.before, "→", c.after);
    }
}

void print_log(std::ostream &out, const RunOutcome &run, const ReportOptions &options)
{
    // Warnings and errors are counted over the whole log, whatever the filter; shown counts only
    // the lines at or above min_level.
    std::size_t shown = 0;
    std::size_t warnings = 0;
    std::size_t errors = 0;
    for (const auto &line : run.log) {
        shown += line.level >= options.min_level;
        warnings += line.level == agent::Level::Warn;
        errors += line.level == agent::Level::Error;
    }
    out << "Log: " << plural(warnings, "warning") << ", " << plural(errors, "error") << ", "
        << plural(run.log.size(), "line") << " in all";
    // When the filter hides nothing, the note about the level is left out.
    if (shown == run.log.size()) {
        out << "\n";
    } else {
        out << "; showing " << agent::level_name(options.min_level) << " and above";
        if (options.min_level != agent::Level::Debug)
            out << " (--log-level debug shows all)";
        out << "\n";
    }
    for (const auto &line : run.log) {
        if (line.level < options.min_level)
            continue;
        out << "  " << std::left << std::setw(5) << agent::level_name(line.level) << "  "
            << printable(log_text(line)) << "\n";
    }
}

void print_trace(std::ostream &out, const RunOutcome &run, const ReportOptions &options)
{
    const auto writes = static_cast<std::size_t>(std::count_if(
        run.trace.begin(), run.trace.end(), [](const kvdsim::Call &c) { return kvdsim::is_write(c.fn); }));
    out << "Platform calls: " << run.trace.size() << ", " << plural(writes, "write");
    if (!options.trace) {
        out << " (--trace lists them)\n";
        return;
    }
    out << " (marked *)\n";
    // The width is the number of digits in the call count, so with 120 calls it is 3 and the call
    // numbers right-align.
    const int width = static_cast<int>(std::to_string(run.trace.size()).size());
    for (std::size_t i = 0; i < run.trace.size(); ++i) {
        const auto &call = run.trace[i];
        // Numbering from 1 matches FaultResult::call, so "call 7" in the Faults section points at
        // row 7 here.
        out << "  " << std::right << std::setw(width) << i + 1 << (kvdsim::is_write(call.fn) ? " * " : "   ")
            << kvdsim::format_call(options.show_secrets ? call : mask_call(call)) << "\n";
    }
}

// A plan against a host shows the notices the apply would raise.
void print_plan_notices(std::ostream &out, const RunOutcome &run)
{
    if (run.notices.empty())
        return;
    out << "Notices: " << run.notices.size() << "\n";
    for (const auto &notice : run.notices)
        out << "  " << printable(notice) << "\n";
}

// Prints nothing when no --fail was given; otherwise it ends with a blank line that separates it
// from the Changes section.
void print_faults(std::ostream &out, const RunOutcome &run)
{
    if (run.faults.empty())
        return;
    const auto fired = static_cast<std::size_t>(
        std::count_if(run.faults.begin(), run.faults.end(), [](const FaultResult &f) { return f.fired; }));
    out << "Faults: " << fired << " injected";
    if (fired != run.faults.size())
        out << ", " << run.faults.size() - fired << " never fired";
    out << "\n";
    for (const auto &f : run.faults) {
        if (f.fired)
            out << "  injected: " << fault_name(f.fault) << " → " << f.fault.value << " (call " << f.call
                << " of the run)\n";
        else
            out << "  warning: " << fault_name(f.fault) << " never fired: " << unfired_reason(f) << "\n";
    }
    out << "\n";
}

std::string outcome(int status)
{
    return std::to_string(status) + (status == 0 ? " (success)" : " (the plug-in reported a failure)");
}

} // namespace

// diff_states receives show_secrets, so masking happens while diffing; with_name then adds names
// beside coded values, using the host's bridge names where given.
std::vector<SettingChange> change_rows(const RunOutcome &run, const ReportOptions &options)
{
    auto changes = diff_states(run.before, run.after, options.show_secrets);
    for (auto &c : changes) {
        c.before = with_name(c.setting, c.before, options.bridges);
        c.after = with_name(c.setting, c.after, options.bridges);
    }
    return changes;
}

std::string fault_name(const kvdsim::Fault &fault) { return fault.fn + "#" + std::to_string(fault.nth); }

// A fault on "*" is reported against all platform functions; seen 1 reads "the run made 1 call of"
// the function, seen 0 reads "0 calls".
std::string unfired_reason(const FaultResult &fault)
{
    const std::string fn = fault.fault.fn == "*" ? "platform functions" : fault.fault.fn;
    return "the run made " + std::to_string(fault.seen) + " call" + (fault.seen == 1 ? "" : "s") + " of " +
           fn;
}

void warn_unfired_faults(std::ostream &err, const RunOutcome &run)
{
    for (const auto &f : run.faults)
        if (!f.fired)
            err << "ethcfg: warning: --fail " << fault_name(f.fault) << " never fired: " << unfired_reason(f)
                << "\n";
}

// Removes only one trailing newline; any others stay in the text.
std::string log_text(const agent::LogLine &line)
{
    std::string text = line.text;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

void print_apply(std::ostream &out, const RunOutcome &run, const ReportOptions &options)
{
    out << "Applied " << options.config_path << " to " << options.platform_name << "\n\n";
    out << "  result         " << outcome(run.status) << "\n";
    out << "  changed        " << run.changed << "\n";
    out << "  restart_flags  " << run.restart_flags << "\n";
    // The commit line appears only for a host, the only backend that is committed.
    if (run.host)
        out << "  commit         " << (run.commit_error ? "failed: " + printable(*run.commit_error) : "done")
            << "\n";
    out << "\n";
    print_faults(out, run);
    print_changes(out, run, options);
    out << "\n";
    print_host_actions(out, run, false);
    if (!run.notices.empty()) {
        out << "Notices: " << run.notices.size() << "\n";
        for (const auto &notice : run.notices)
            out << "  " << printable(notice) << "\n";
        out << "\n";
    }
    print_log(out, run, options);
    out << "\n";
    print_trace(out, run, options);
}

void print_plan(std::ostream &out, const RunOutcome &run, const ReportOptions &options)
{
    out << "Plan for " << options.config_path << " on " << options.platform_name
        << " (nothing is written)\n\n";
    print_changes(out, run, options);
    out << "\n";
    print_host_actions(out, run, true);
    print_plan_notices(out, run);
    // A nonzero plug-in status takes precedence over any commit error; the commit message shows
    // only when the plug-in itself succeeded.
    if (run.status == 0 && run.commit_error) {
        out << "The apply would fail in its commit: " << printable(*run.commit_error) << "\n";
    } else if (run.status == 0) {
        out << "The apply would succeed";
        out << (run.changed ? " and report changes (changed 1).\n"
                            : " with nothing to change (changed 0).\n");
    } else {
        out << "The apply would fail with status " << run.status
            << "; the changes above are those made before it stopped.\n";
    }
    out << "\n";
    print_log(out, run, options);
}

} // namespace ethcfg
