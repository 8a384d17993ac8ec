// Text form of recorded calls, and the function catalogue.
#include <cstdio>

#include "sim_internal.h"

namespace kvdsim {

namespace {

// The result is wrapped in double quotes. Quote, backslash, \n, \r and \t get backslash escapes,
// and any other byte below 0x20 or from 0x7f up becomes \xHH in uppercase, so byte 0x01 is written
// as \x01.
void quote(std::string &out, std::string_view s)
{
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20 || u >= 0x7f) {
                // Four characters plus the NUL.
                char hex[5];
                (void)std::snprintf(hex, sizeof hex, "\\x%02X", u);
                out += hex;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// Lists recurse, so nested lists print as nested brackets separated by ", ".
void append(std::string &out, const Arg &a)
{
    switch (a.kind) {
    case Arg::Kind::Int: out += std::to_string(a.i); break;
    case Arg::Kind::Str: quote(out, a.s); break;
    case Arg::Kind::List:
        out += '[';
        for (std::size_t i = 0; i < a.list.size(); ++i) {
            if (i != 0)
                out += ", ";
            append(out, a.list[i]);
        }
        out += ']';
        break;
    }
}

} // namespace

// The form is name(arg, arg) = ret, e.g. x(1, "a") = 0.
std::string format_call(const Call &call)
{
    std::string out = call.fn;
    out += '(';
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        if (i != 0)
            out += ", ";
        append(out, call.args[i]);
    }
    out += ") = ";
    out += std::to_string(call.ret);
    return out;
}

// This is a substring test, so "_set" anywhere in the name marks a write.
bool is_write(std::string_view fn)
{
    return fn.find("_set") != std::string_view::npos || fn.find("_pset") != std::string_view::npos;
}

const std::vector<std::string> &function_names()
{
    // Built once, on the first call, from kFnNames and kept for the life of the process.
    static const std::vector<std::string> names(kFnNames.begin(), kFnNames.end());
    return names;
}

} // namespace kvdsim
