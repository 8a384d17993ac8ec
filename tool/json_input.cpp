// Strict JSON reading: the JSON tree is checked against the schema first,
// for exact key names and JSON types with the key's path in the message;
// libprotobuf's parser then fills the message (and refuses out-of-range or
// fractional numbers). Before any of that, the file's size and the nesting
// of its arrays and objects are bounded, so hostile input costs little.
#include "json_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "closest_word.h"
#include "input_error.h"

namespace ethcfg {

namespace pb = google::protobuf;

namespace {

// Longest piece of the input (a key, say) quoted in a message.
constexpr std::size_t kMaxQuoted = 64;

// The parser's message without the excerpt it appends on later lines.
std::string status_text(const pb::util::Status &status)
{
    const auto msg = status.message();
    const std::string_view text(msg.data(), msg.size());
    return printable(text.substr(0, text.find('\n')), 2 * kMaxQuoted);
}

// Where arrays and objects first nest deeper than kMaxJsonDepth, or npos.
// Brackets inside strings do not count; unbalanced ones are left for the
// parser to report. So is a byte that no JSON text has outside a string
// (binary data, say): the parser stops there, before any deeper nesting.
std::size_t too_deep_at(std::string_view text)
{
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (!in_string && (u >= 0x80 || (u < 0x20 && c != '\t' && c != '\n' && c != '\r')))
            return std::string_view::npos;
        if (in_string) {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            if (++depth > kMaxJsonDepth)
                return i;
            break;
        case ']':
        case '}': --depth; break;
        default: break;
        }
    }
    return std::string_view::npos;
}

std::string line_and_column(std::string_view text, std::size_t at)
{
    const std::string_view before = text.substr(0, at);
    const auto line = std::count(before.begin(), before.end(), '\n') + 1;
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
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

// Every key and value against the schema; each finding is kept, so that one
// run names them all, and a value under a key that is wrong is not looked at.
class SchemaCheck {
public:
    explicit SchemaCheck(const std::string &file) : file_(file) {}

    void object(const pb::Struct &obj, const pb::Descriptor &type, const std::string &path)
    {
        // Sorted, so the order of the findings does not depend on hashing.
        std::vector<std::string> keys;
        keys.reserve(obj.fields().size());
        for (const auto &entry : obj.fields())
            keys.push_back(entry.first);
        std::sort(keys.begin(), keys.end());
        for (const std::string &key : keys) {
            const pb::FieldDescriptor *field = type.FindFieldByName(key);
            std::string sub = path;
            if (!sub.empty())
                sub += '.';
            sub += key;
            if (!field) {
                unknown(key, type, path);
                continue;
            }
            field_value(obj.fields().at(key), *field, sub);
        }
    }

    // One finding as it was, several as a count and a line each.
    void throw_findings() const
    {
        if (findings_.empty())
            return;
        if (count_ == 1)
            throw InputError(file_, findings_.front());
        std::string text = std::to_string(count_) + " problems:";
        for (const std::string &f : findings_)
            text += "\n  " + f;
        if (count_ > findings_.size())
            text += "\n  ... and " + std::to_string(count_ - findings_.size()) + " more";
        throw InputError(file_, text);
    }

private:
    void unknown(const std::string &key, const pb::Descriptor &type, const std::string &path)
    {
        if (findings_.size() >= kMaxFindings) {
            ++count_; // counted, not named: no likely key to look for
            return;
        }
        std::vector<std::string> names;
        names.reserve(static_cast<std::size_t>(type.field_count()));
        for (int i = 0; i < type.field_count(); ++i)
            names.push_back(type.field(i)->name());
        const std::string near = closest(key, names);
        fail("unknown key \"" + printable(key, kMaxQuoted) + "\"" + at(path) +
             (near.empty() ? "" : "; did you mean \"" + near + "\"?"));
    }

    void field_value(const pb::Value &v, const pb::FieldDescriptor &field, const std::string &path)
    {
        if (v.kind_case() == pb::Value::kNullValue && !takes_any(field))
            return; // absent
        if (!field.is_repeated()) {
            single(v, field, path);
            return;
        }
        if (v.kind_case() != pb::Value::kListValue) {
            wrong(path, "a list", v);
            return;
        }
        const auto &items = v.list_value().values();
        for (int i = 0; i < items.size(); ++i)
            single(items[i], field, path + "[" + std::to_string(i) + "]");
    }

    static bool takes_any(const pb::FieldDescriptor &field)
    {
        return field.message_type() && field.message_type()->full_name() == "google.protobuf.Value";
    }

    void single(const pb::Value &v, const pb::FieldDescriptor &field, const std::string &path)
    {
        if (takes_any(field))
            return; // the converter gives these their meaning
        switch (field.cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
            if (v.kind_case() != pb::Value::kStructValue)
                wrong(path, "an object", v);
            else
                object(v.struct_value(), *field.message_type(), path);
            return;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
            if (v.kind_case() != pb::Value::kBoolValue)
                wrong(path, "true or false", v);
            return;
        case pb::FieldDescriptor::CPPTYPE_STRING:
            if (v.kind_case() != pb::Value::kStringValue) {
                wrong(path, "a string", v);
                return;
            }
            // The record's strings are C strings: the text after a NUL
            // would be lost without a word.
            if (v.string_value().find('\0') != std::string::npos)
                fail("wrong value at " + path +
                     ": a NUL character (\\u0000), which no string of the record can hold");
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

    void integer(const pb::Value &v, const std::string &path, double lo, double hi)
    {
        if (v.kind_case() != pb::Value::kNumberValue) {
            wrong(path, "an integer", v);
            return;
        }
        const double d = v.number_value();
        if (std::trunc(d) != d || d < lo || d > hi)
            fail("wrong value at " + path + ": " + number_text(d) + " is not an integer from " +
                 number_text(lo) + " to " + number_text(hi));
    }

    static std::string number_text(double d)
    {
        std::ostringstream out;
        out.precision(17);
        out << d;
        return out.str();
    }

    void wrong(const std::string &path, const char *expected, const pb::Value &v)
    {
        fail(std::string("wrong type at ") + path + ": expected " + expected + ", got " + kind_name(v));
    }

    // A hostile file may hold a finding in every few bytes: the first ones
    // are named, the rest counted.
    void fail(const std::string &what)
    {
        ++count_;
        if (findings_.size() < kMaxFindings)
            findings_.push_back(what);
    }

    static constexpr std::size_t kMaxFindings = 50;
    const std::string &file_;
    std::vector<std::string> findings_;
    std::size_t count_ = 0;
};

} // namespace

namespace {

// The length of text without a UTF-8 character cut short at its end: where
// the last character starts (continuation bytes are 10xxxxxx), and whether
// all the bytes its first byte announces are there.
std::size_t whole_characters(const std::string &text)
{
    const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    std::size_t start = text.size();
    while (start > 0 && (byte(start - 1) & 0xC0U) == 0x80U)
        --start;
    if (start == 0)
        return text.size();
    const unsigned lead = byte(start - 1);
    std::size_t length = 1;
    if (lead >= 0xF0U)
        length = 4;
    else if (lead >= 0xE0U)
        length = 3;
    else if (lead >= 0xC0U)
        length = 2;
    return text.size() - (start - 1) < length ? start - 1 : text.size();
}

} // namespace

std::string printable(std::string_view text, std::size_t max)
{
    std::string out;
    std::size_t i = 0;
    for (; i < text.size() && out.size() < max; ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x20 || u == 0x7f) {
            char hex[8];
            (void)std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += text[i];
        }
    }
    if (i < text.size()) {
        out.resize(whole_characters(out));
        out += "...";
    }
    return out;
}

std::string read_file(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw InputError(path, std::string("cannot read the file: ") + std::strerror(errno));
    // Read in pieces up to one byte past the limit, so an endless source
    // (a device, a pipe) ends as soon as a regular file would.
    std::string text;
    constexpr std::size_t kPiece = std::size_t{64} << 10;
    while (text.size() <= kMaxFileBytes) {
        const std::size_t have = text.size();
        text.resize(have + kPiece);
        const ssize_t n = read(fd, text.data() + have, kPiece);
        if (n < 0 && errno == EINTR) {
            text.resize(have);
            continue;
        }
        if (n < 0) {
            const int saved = errno;
            close(fd);
            throw InputError(path, std::string("cannot read the file: ") + std::strerror(saved));
        }
        text.resize(have + static_cast<std::size_t>(n));
        if (n == 0)
            break;
    }
    close(fd);
    if (text.size() > kMaxFileBytes)
        throw InputError(path, "the file is larger than " + std::to_string(kMaxFileBytes >> 20) +
                                   " MiB, the most ethcfg reads");
    return text;
}

namespace {

// A SAX pass before libprotobuf's parser, which names neither the place of
// a syntax error nor a repeated key in words: the first syntax error with
// its line and column, a key given twice with its path.
class SyntaxCheck : public nlohmann::json_sax<nlohmann::json> {
public:
    SyntaxCheck(const std::string &file, std::string_view text) : file_(file), text_(text) {}

    bool null() override { return value(); }
    bool boolean(bool /*val*/) override { return value(); }
    bool number_integer(number_integer_t /*val*/) override { return value(); }
    bool number_unsigned(number_unsigned_t /*val*/) override { return value(); }
    bool number_float(number_float_t /*val*/, const string_t & /*s*/) override { return value(); }
    bool string(string_t & /*val*/) override { return value(); }
    bool binary(binary_t & /*val*/) override { return value(); }
    bool start_object(std::size_t /*elements*/) override
    {
        open(true);
        return true;
    }
    bool key(string_t &name) override
    {
        Frame &f = frames_.back();
        if (!f.keys.insert(name).second)
            throw InputError(file_, "duplicate key \"" + printable(name, kMaxQuoted) + "\" in " +
                                        (path().empty() ? std::string("the top-level object") : path()));
        f.key = name;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t /*elements*/) override
    {
        open(false);
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string & /*last_token*/,
                     const nlohmann::json::exception &e) override
    {
        // The parser's position counts from 1, at the byte it stopped on.
        const std::size_t at = position == 0 ? 0 : std::min(position - 1, text_.size());
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while
        // parsing object - ..." : keep the part after the last ": ".
        if (const auto colon = what.find("syntax error"); colon != std::string::npos)
            what = what.substr(colon);
        throw InputError(file_, "malformed JSON: " + printable(what, 2 * kMaxQuoted) + " at " +
                                    line_and_column(text_, at));
    }

private:
    struct Frame {
        bool object = false;
        std::set<std::string> keys;
        std::string key;
        std::size_t index = 0;
    };

    bool value()
    {
        if (!frames_.empty() && !frames_.back().object)
            ++frames_.back().index;
        return true;
    }
    void open(bool object) { frames_.push_back(Frame{object, {}, {}, 0}); }
    bool close()
    {
        frames_.pop_back();
        return value();
    }
    std::string path() const
    {
        std::string out;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame &f = frames_[i];
            if (f.object)
                out += (out.empty() ? "" : ".") + printable(f.key, kMaxQuoted);
            else
                out += "[" + std::to_string(f.index) + "]";
        }
        return out;
    }

    const std::string &file_;
    std::string_view text_;
    std::vector<Frame> frames_;
};

} // namespace

void check_json_syntax(const std::string &file, const std::string &text)
{
    SyntaxCheck check(file, text);
    (void)nlohmann::json::sax_parse(text, &check);
}

pb::Value parse_json_strict(const std::string &file, const std::string &text, pb::Message &msg)
{
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        throw InputError(file, "malformed JSON: the file is empty");
    if (const std::size_t deep = too_deep_at(text); deep != std::string_view::npos)
        throw InputError(file, "malformed JSON: arrays and objects nested more than " +
                                   std::to_string(kMaxJsonDepth) + " levels deep at " +
                                   line_and_column(text, deep));
    check_json_syntax(file, text);
    pb::Value tree;
    pb::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    if (auto st = pb::util::JsonStringToMessage(text, &tree, options); !st.ok())
        throw InputError(file, "malformed JSON: " + status_text(st));
    if (tree.kind_case() != pb::Value::kStructValue)
        throw InputError(file, std::string("expected a JSON object, got ") + kind_name(tree));
    SchemaCheck check(file);
    check.object(tree.struct_value(), *msg.GetDescriptor(), "");
    check.throw_findings();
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
