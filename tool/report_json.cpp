#include <google/protobuf/util/json_util.h>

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

} // namespace

std::string json_report(const RunOutcome &run, const ReportOptions &options)
{
    schema::Report doc;
    doc.set_status(run.status);
    doc.set_changed(run.changed);
    doc.set_restart_flags(run.restart_flags);
    for (const auto &line : run.log) {
        if (line.level < options.min_level)
            continue;
        auto *entry = doc.add_log();
        entry->set_level(agent::level_name(line.level));
        entry->set_text(log_text(line, options));
    }
    for (const auto &recorded : run.trace) {
        const kvdsim::Call call = options.show_secrets ? recorded : mask_call(recorded);
        auto *entry = doc.add_trace();
        entry->set_fn(call.fn);
        auto *args = entry->mutable_args();
        for (const auto &arg : call.args)
            to_value(arg, *args->add_values());
        entry->set_ret(call.ret);
    }
    *doc.mutable_platform() = to_platform(run.after);
    if (!options.show_secrets)
        mask_secrets(*doc.mutable_platform());

    pb::util::JsonPrintOptions print;
    print.always_print_primitive_fields = true;
    print.preserve_proto_field_names = true;
    std::string out;
    // Printing a message built in memory cannot fail.
    (void)pb::util::MessageToJsonString(doc, &out, print);
    return out + "\n";
}

} // namespace ethcfg
