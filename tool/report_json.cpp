// The --json document. Its top level is written here so the keys keep
// their documented order; entries and the platform come from the schema.
#include <google/protobuf/util/json_util.h>

#include "host_report.h"
#include "platform_state.h"
#include "report.h"
#include "report_schema.pb.h"

namespace ethcfg {

namespace pb = google::protobuf;

namespace {

void to_value(const kvdsim::Arg &arg, pb::Value &out)
{
    switch (arg.kind) {
    case kvdsim::Arg::Kind::Int: out.set_number_value(static_cast<double>(arg.i)); break;
    case kvdsim::Arg::Kind::Str: out.set_string_value(arg.s); break;
    case kvdsim::Arg::Kind::List: {
        auto *list = out.mutable_list_value();
        for (const auto &item : arg.list)
            to_value(item, *list->add_values());
        break;
    }
    }
}

std::string json(const pb::Message &msg)
{
    pb::util::JsonPrintOptions print;
    print.preserve_proto_field_names = true;
    // Every key is written, an empty list included ("ports": [] for an
    // access point without ports).
    print.always_print_primitive_fields = true;
    std::string out;
    // Printing a message built in memory cannot fail.
    (void)pb::util::MessageToJsonString(msg, &out, print);
    return out;
}

std::string json_string(const std::string &text)
{
    pb::Value v;
    v.set_string_value(text);
    return json(v);
}

} // namespace

std::string json_report(const RunOutcome &run, const ReportOptions &options)
{
    std::string out = "{\"status\":";
    out += std::to_string(run.status);
    out += ",\"changed\":";
    out += std::to_string(run.changed);
    out += ",\"restart_flags\":";
    out += std::to_string(run.restart_flags);
    out += ",\"log\":[";
    const char *sep = "";
    for (const auto &line : run.log) {
        if (line.level < options.min_level)
            continue;
        schema::ReportLogLine entry;
        entry.set_level(agent::level_name(line.level));
        entry.set_text(log_text(line));
        out += sep;
        out += json(entry);
        sep = ",";
    }
    out += "],\"trace\":[";
    sep = "";
    for (const auto &recorded : run.trace) {
        const kvdsim::Call call = options.show_secrets ? recorded : mask_call(recorded);
        schema::ReportCall entry;
        entry.set_fn(call.fn);
        auto *args = entry.mutable_args();
        for (const auto &arg : call.args)
            to_value(arg, *args->add_values());
        entry.set_ret(call.ret);
        out += sep;
        out += json(entry);
        sep = ",";
    }
    // The rows of the text report's Changes table, names beside codes alike.
    out += "],\"changes\":[";
    sep = "";
    for (const auto &c : change_rows(run, options)) {
        schema::ReportChange entry;
        entry.set_port(c.scope);
        entry.set_setting(c.setting);
        entry.set_old(c.before);
        entry.set_new_(c.after);
        out += sep;
        out += json(entry);
        sep = ",";
    }
    out += "],\"faults\":[";
    sep = "";
    for (const auto &f : run.faults) {
        schema::ReportFault entry;
        entry.set_fault(fault_name(f.fault));
        entry.set_value(f.fault.value);
        entry.set_fired(f.fired);
        entry.set_call(static_cast<int32_t>(f.call));
        out += sep;
        out += json(entry);
        sep = ",";
    }
    schema::Platform platform = to_platform(run.after);
    if (!options.show_secrets)
        mask_secrets(platform);
    out += "],\"platform\":";
    out += json(platform);
    if (run.host) {
        // The host's commit (null when it worked) and the backend's notices.
        out += ",\"commit_error\":";
        out += run.commit_error ? json_string(*run.commit_error) : "null";
        out += ",\"notices\":[";
        sep = "";
        for (const auto &notice : run.notices) {
            out += sep;
            out += json_string(notice);
            sep = ",";
        }
        out += "]";
        // What the run did to the host; for a plan, what it would do.
        out += ",\"actions\":";
        out += json_lines(run.actions);
    }
    out += "}\n";
    return out;
}

} // namespace ethcfg
