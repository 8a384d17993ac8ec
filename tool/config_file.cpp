#include "config_file.h"

#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include "input_error.h"
#include "json_input.h"

namespace ethcfg {

namespace pb = google::protobuf;

namespace {

bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

constexpr std::size_t kMaxLogQuoted = 160;

// libprotobuf tells why a binary parse failed (a string that is not UTF-8,
// say) only through its log; the first line is kept for the message.
std::string parse_log; // NOLINT(cert-err58-cpp): the default constructor does not throw

void keep_log(pb::LogLevel /*level*/, const char * /*file*/, int /*line*/, const std::string &message)
{
    if (parse_log.empty())
        parse_log = message.substr(0, message.find('\n'));
}

// Where the decoded message (or one inside it) holds a field the schema
// does not know, which a binary parse keeps silently; empty when none.
std::string unknown_field(const pb::Message &msg, const std::string &path)
{
    const pb::Reflection &r = *msg.GetReflection();
    const pb::UnknownFieldSet &unknown = r.GetUnknownFields(msg);
    if (!unknown.empty())
        return "unknown field number " + std::to_string(unknown.field(0).number()) +
               (path.empty() ? std::string() : " in " + path);
    std::vector<const pb::FieldDescriptor *> fields;
    r.ListFields(msg, &fields);
    for (const pb::FieldDescriptor *f : fields) {
        if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE)
            continue;
        const std::string sub = path.empty() ? f->name() : path + "." + f->name();
        if (!f->is_repeated()) {
            std::string found = unknown_field(r.GetMessage(msg, f), sub);
            if (!found.empty())
                return found;
            continue;
        }
        for (int i = 0; i < r.FieldSize(msg, f); ++i) {
            std::string found =
                unknown_field(r.GetRepeatedMessage(msg, f, i), sub + "[" + std::to_string(i) + "]");
            if (!found.empty())
                return found;
        }
    }
    return {};
}

std::string string_with_nul(const pb::Message &msg, const std::string &path);

// Entry i of field f (a single field: i is 0), at path at: a string that
// holds a NUL, or a message with one inside.
std::string value_with_nul(const pb::Message &msg, const pb::FieldDescriptor &f, int i, const std::string &at)
{
    const pb::Reflection &r = *msg.GetReflection();
    if (f.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE)
        return string_with_nul(f.is_repeated() ? r.GetRepeatedMessage(msg, &f, i) : r.GetMessage(msg, &f),
                               at);
    if (f.cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING)
        return {};
    std::string scratch;
    const std::string &text = f.is_repeated() ? r.GetRepeatedStringReference(msg, &f, i, &scratch)
                                              : r.GetStringReference(msg, &f, &scratch);
    return text.find('\0') == std::string::npos ? std::string() : at;
}

// Where a string of the decoded message holds a NUL, which the record's C
// strings would cut short; empty when none.
std::string string_with_nul(const pb::Message &msg, const std::string &path)
{
    const pb::Reflection &r = *msg.GetReflection();
    std::vector<const pb::FieldDescriptor *> fields;
    r.ListFields(msg, &fields);
    for (const pb::FieldDescriptor *f : fields) {
        const std::string sub = path.empty() ? f->name() : path + "." + f->name();
        const int count = f->is_repeated() ? r.FieldSize(msg, f) : 1;
        for (int i = 0; i < count; ++i) {
            std::string found =
                value_with_nul(msg, *f, i, f->is_repeated() ? sub + "[" + std::to_string(i) + "]" : sub);
            if (!found.empty())
                return found;
        }
    }
    return {};
}

void parse_binary(const std::string &path, const std::string &bytes, schema::EthConfig &msg)
{
    parse_log.clear();
    pb::LogHandler *const previous = pb::SetLogHandler(keep_log);
    const bool parsed = msg.ParseFromString(bytes);
    pb::SetLogHandler(previous);
    if (!parsed) {
        std::string why = "not a valid binary configuration";
        const std::size_t first = bytes.find_first_not_of(" \t\r\n");
        if (!parse_log.empty())
            why += ": " + printable(parse_log, kMaxLogQuoted);
        else if (first != std::string::npos && bytes[first] == '{')
            why += " (it looks like JSON, which is read from files not named *.pb or *.binpb)";
        throw InputError(path, why);
    }
    if (const std::string unknown = unknown_field(msg, ""); !unknown.empty())
        throw InputError(path, "not a valid binary configuration: " + unknown);
    if (const std::string at = string_with_nul(msg, ""); !at.empty())
        throw InputError(path, "wrong value at " + at +
                                   ": a NUL character, which no string of the record can hold");
}

} // namespace

bool is_binary_config_path(const std::string &path)
{
    return ends_with(path, ".pb") || ends_with(path, ".binpb");
}

ConfigFile load_config(const std::string &path)
{
    ConfigFile cfg;
    cfg.path = path;
    const std::string bytes = read_file(path);
    if (is_binary_config_path(path)) {
        parse_binary(path, bytes, cfg.msg);
        cfg.has_port_table = cfg.msg.eth_ports_size() > 0;
        return cfg;
    }
    const auto tree = parse_json_strict(path, bytes, cfg.msg);
    cfg.has_port_table = has_top_level_key(tree, "eth_ports");
    return cfg;
}

} // namespace ethcfg
