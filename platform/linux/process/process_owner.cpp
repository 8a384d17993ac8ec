/*
 * Decides whether another process may be treated as running under this process's own identity by
 * reading its /proc status text. parse_process_status pulls the Uid and TracerPid values through
 * line_value and numbers. runs_as_us reads one pid's status, parses it and compares it against
 * geteuid. may_be_ours accepts two daemon names by basename and otherwise falls back to
 * runs_as_us.
 */
#include "process_owner.h"

#include <unistd.h>

#include <string>

#include "private_file.h"

namespace kvdlinux {

namespace {

// The value of "Name:\t..." at the start of a line, up to its end.
std::optional<std::string_view> line_value(std::string_view text, std::string_view name)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        // The name must be followed at once by ':', so a longer name that merely begins with it is
        // not taken. The value keeps its leading tab, which numbers skips.
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':')
            return line.substr(name.size() + 1);
        pos = end + 1;
    }
    return std::nullopt;
}

// The first `want` whitespace-separated decimal numbers of s (32-bit).
bool numbers(std::string_view s, unsigned long long *out, int want)
{
    int got = 0;
    std::size_t i = 0;
    while (got < want) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        const std::size_t start = i;
        unsigned long long v = 0;
        // At most 10 digits per number keep v below 2^64; values above 0xffffffff are then
        // rejected below.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 10)
            v = v * 10 + static_cast<unsigned>(s[i++] - '0');
        // A number must end at a space, a tab or the text's end, so "12a" fails. Numbers past the
        // wanted count are ignored, as is the fourth Uid value.
        if (i == start || (i < s.size() && s[i] != ' ' && s[i] != '\t'))
            return false;
        if (v > 0xffffffffULL)
            return false;
        out[got++] = v;
    }
    return true;
}

} // namespace

std::optional<ProcessIdentity> parse_process_status(std::string_view text)
{
    const auto uid = line_value(text, "Uid");
    const auto tracer = line_value(text, "TracerPid");
    unsigned long long u[4] = {};
    unsigned long long t = 0;
    // Rejecting a tracer above 0x7fffffff keeps the cast to pid_t non-negative.
    if (!uid || !tracer || !numbers(*uid, u, 4) || !numbers(*tracer, &t, 1) || t > 0x7fffffffULL)
        return std::nullopt;
    ProcessIdentity id;
    id.real = static_cast<uid_t>(u[0]);
    id.effective = static_cast<uid_t>(u[1]);
    id.saved = static_cast<uid_t>(u[2]);
    id.tracer = static_cast<pid_t>(t);
    return id;
}

bool may_be_ours(pid_t pid, const std::string &exe)
{
    // When exe has no '/', rfind gives npos and npos + 1 wraps to 0, so the whole string is the
    // name.
    const std::string name = exe.substr(exe.rfind('/') + 1);
    return name == "dnsmasq" || name == "lldpd" || runs_as_us(pid);
}

bool runs_as_us(pid_t pid)
{
    std::string text;
    if (pid <= 0 || read_small_file("/proc/" + std::to_string(pid) + "/status", 1 << 16, &text) != 0)
        return false;
    const auto id = parse_process_status(text);
    const uid_t us = ::geteuid();
    // Any unreadable or malformed status gives false.
    return id && id->real == us && id->effective == us && id->saved == us && id->tracer == 0;
}

} // namespace kvdlinux
