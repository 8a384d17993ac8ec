/*
 * Walks a value byte by byte and stops at the first refused byte, which sets *why. Control bytes
 * and DEL are refused first, then space, bytes above 0x7f and the caller's set; an empty value is
 * refused last. For example, "br 0" stops at the space.
 */
#include "daemon_text.h"

namespace kvdlinux {

namespace {

bool check(std::string_view value, std::string_view refused, std::string *why)
{
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            *why = "value holds a control character";
            return false;
        }
        if (u == ' ' || u > 0x7f || refused.find(c) != std::string_view::npos) {
            *why = std::string("value holds '") + c + "', which the daemon's syntax gives a meaning";
            // A byte above 0x7f is not put into the message; it gets the generic ASCII wording
            // instead.
            if (u > 0x7f)
                *why = "value holds a byte outside ASCII";
            return false;
        }
    }
    if (value.empty()) {
        *why = "value is empty";
        return false;
    }
    return true;
}

} // namespace

bool bare_daemon_value(std::string_view value, std::string *why) { return check(value, "\"'\\#,", why); }

// The same set without ',', so a path such as a/b,c passes here but fails bare_daemon_value.
bool daemon_path(std::string_view path, std::string *why) { return check(path, "\"'\\#", why); }

} // namespace kvdlinux
