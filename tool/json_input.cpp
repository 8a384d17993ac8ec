// Strict JSON reading: the JSON tree is checked against the schema first,
// for exact key names and JSON types with the key's path in the message;
// libprotobuf's parser then fills the message (and refuses out-of-range or
// fractional numbers).
#include "json_input.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include "input_error.h"

namespace ethcfg {

namespace pb = google::protobuf;

namespace {

// The parser's message without the excerpt it appends on later lines.
std::string status_text(const pb::util::Status &status)
{
    const auto msg = status.message();
    std::string text(msg.data(), msg.size());
    return text.substr(0, text.find('\n'));
}

const char *kind_name(const pb::Value &v)
{
    switch (v.kind_case()) {
    case pb::Value::kNullValue: return "null";
    case pb::Value::kNumberValue: return "a number";
    case pb::Value::kStringValue: return "a string";
    case pb::Value::kBoolValue: return "true/false";
    case pb::Value::kStructValue: return "an object";
    case pb::Value::kListValue: return "a list";
    default: return "nothing";
    }
}

std::string at(const std::string &path) { return path.empty() ? "" : " at " + path; }

class SchemaCheck {
public:
    explicit SchemaCheck(const std::string &file) : file_(file) {}

    void object(const pb::Struct &obj, const pb::Descriptor &type, const std::string &path) const
    {
        // Sorted, so the first error reported does not depend on hashing.
        std::vector<std::string> keys;
        keys.reserve(obj.fields().size());
        for (const auto &entry : obj.fields())
            keys.push_back(entry.first);
        std::sort(keys.begin(), keys.end());
        for (const std::string &key : keys) {
            const pb::FieldDescriptor *field = type.FindFieldByName(key);
            const std::string sub = path.empty() ? key : path + "." + key;
            if (!field)
                fail("unknown key \"" + key + "\"" + at(path));
            field_value(obj.fields().at(key), *field, sub);
        }
    }

private:
    void field_value(const pb::Value &v, const pb::FieldDescriptor &field, const std::string &path) const
    {
        if (v.kind_case() == pb::Value::kNullValue && !takes_any(field))
            return; // absent
        if (!field.is_repeated()) {
            single(v, field, path);
            return;
        }
        if (v.kind_case() != pb::Value::kListValue)
            wrong(path, "a list", v);
        const auto &items = v.list_value().values();
        for (int i = 0; i < items.size(); ++i)
            single(items[i], field, path + "[" + std::to_string(i) + "]");
    }

    static bool takes_any(const pb::FieldDescriptor &field)
    {
        return field.message_type() && field.message_type()->full_name() == "google.protobuf.Value";
    }

    void single(const pb::Value &v, const pb::FieldDescriptor &field, const std::string &path) const
    {
        if (takes_any(field))
            return; // the converter gives these their meaning
        switch (field.cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
            if (v.kind_case() != pb::Value::kStructValue)
                wrong(path, "an object", v);
            object(v.struct_value(), *field.message_type(), path);
            return;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
            if (v.kind_case() != pb::Value::kBoolValue)
                wrong(path, "true or false", v);
            return;
        case pb::FieldDescriptor::CPPTYPE_STRING:
            if (v.kind_case() != pb::Value::kStringValue)
                wrong(path, "a string", v);
            return;
        case pb::FieldDescriptor::CPPTYPE_INT32:
            integer(v, path, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
            return;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
            integer(v, path, 0, std::numeric_limits<uint32_t>::max());
            return;
        default:
            if (v.kind_case() != pb::Value::kNumberValue)
                wrong(path, "a number", v);
            return;
        }
    }

    void integer(const pb::Value &v, const std::string &path, double lo, double hi) const
    {
        if (v.kind_case() != pb::Value::kNumberValue)
            wrong(path, "an integer", v);
        const double d = v.number_value();
        if (std::trunc(d) != d || d < lo || d > hi)
            fail("wrong value at " + path + ": " + number_text(d) + " is not an integer from " + number_text(lo) +
                 " to " + number_text(hi));
    }

    static std::string number_text(double d)
    {
        std::ostringstream out;
        out.precision(17);
        out << d;
        return out.str();
    }

    [[noreturn]] void wrong(const std::string &path, const char *expected, const pb::Value &v) const
    {
        fail(std::string("wrong type at ") + path + ": expected " + expected + ", got " + kind_name(v));
    }

    [[noreturn]] void fail(const std::string &what) const { throw InputError(file_, what); }

    const std::string &file_;
};

} // namespace

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw InputError(path, std::string("cannot read the file: ") + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw InputError(path, "cannot read the file");
    return text.str();
}

pb::Value parse_json_strict(const std::string &file, const std::string &text, pb::Message &msg)
{
    pb::Value tree;
    pb::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    if (auto st = pb::util::JsonStringToMessage(text, &tree, options); !st.ok())
        throw InputError(file, "malformed JSON: " + status_text(st));
    if (tree.kind_case() != pb::Value::kStructValue)
        throw InputError(file, std::string("expected a JSON object, got ") + kind_name(tree));
    SchemaCheck(file).object(tree.struct_value(), *msg.GetDescriptor(), "");
    if (auto st = pb::util::JsonStringToMessage(text, &msg, options); !st.ok())
        throw InputError(file, status_text(st));
    return tree;
}

bool has_top_level_key(const pb::Value &root, std::string_view key)
{
    if (root.kind_case() != pb::Value::kStructValue)
        return false;
    const auto &fields = root.struct_value().fields();
    const auto it = fields.find(std::string(key));
    return it != fields.end() && it->second.kind_case() != pb::Value::kNullValue;
}

} // namespace ethcfg
