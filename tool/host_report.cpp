/*
 * Formats what an apply, plan or down did on a host, as indented text lines and as one-line JSON.
 * Text output passes each library line through printable so control bytes cannot break the layout,
 * while JSON strings are escaped by protobuf's own JSON printer.
 */
#include "host_report.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

namespace ethcfg {

namespace {

namespace pb = google::protobuf;

// A google.protobuf.Value holding a string prints as a quoted, escaped JSON string, which is the
// whole output.
std::string json_string(const std::string &text)
{
    pb::Value v;
    v.set_string_value(text);
    std::string out;
    // Printing a value built in memory cannot fail.
    (void)pb::util::MessageToJsonString(v, &out);
    return out;
}

std::string printable(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Each control byte becomes one '?', so "a\tb" prints as "a?b"; bytes above 0x7f pass
        // through unchanged.
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    return out;
}

} // namespace

void print_host_actions(std::ostream &out, const RunOutcome &run, bool plan)
{
    if (!run.host)
        return;
    if (run.actions.empty()) {
        out << (plan ? "Host actions: none would be taken\n\n" : "Host actions: none\n\n");
        return;
    }
    out << (plan ? "Host actions the apply would take: " : "Host actions: ") << run.actions.size() << "\n";
    for (const auto &line : run.actions)
        out << "  " << printable(line) << "\n";
    out << "\n";
}

std::string json_lines(const std::vector<std::string> &lines)
{
    std::string out = "[";
    const char *sep = "";
    for (const auto &line : lines) {
        out += sep;
        out += json_string(line);
        sep = ",";
    }
    return out + "]";
}

void print_down(std::ostream &out, const DownOutcome &down, const std::string &platform_name)
{
    if (down.actions.empty()) {
        out << "Nothing was running on " << platform_name << ": no daemon to stop, no firewall table\n";
        return;
    }
    out << "Down on " << platform_name << ": " << down.actions.size() << "\n";
    for (const auto &line : down.actions)
        out << "  " << printable(line) << "\n";
}

std::string down_json(const DownOutcome &down, const std::string &host_file)
{
    std::string out = "{\"host\":" + json_string(host_file) + ",\"error\":";
    // The error is null whenever ok is set, even if error holds text.
    out += down.ok ? "null" : json_string(down.error);
    out += ",\"actions\":" + json_lines(down.actions) + "}\n";
    return out;
}

} // namespace ethcfg
