/*
 * Parses and checks VLAN member lists made of comma-separated IDs and dash ranges. parse_members
 * turns the text into sorted ranges, merging overlapping and adjacent ones. members_status wraps
 * it as a status code for C-string input, checking control characters and length first.
 */
#include "vlan_members.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "status_codes.h"

namespace kvdlinux {

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0)
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0)
        s.remove_suffix(1);
    return s;
}

std::optional<int> vlan_id(std::string_view s)
{
    s = trim(s);
    int v = 0;
    // Text longer than four characters after trimming is rejected before parsing; the
    // kVlanMin..kVlanMax bound is checked below.
    if (s.empty() || s.size() > 4)
        return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < kVlanMin || v > kVlanMax)
        return std::nullopt;
    return v;
}

} // namespace

std::optional<std::vector<VlanRange>> parse_members(std::string_view text)
{
    std::vector<VlanRange> ranges;
    // Blank text yields an empty list. An empty item elsewhere, such as "1,,2" or a trailing
    // comma, fails in vlan_id instead.
    if (trim(text).empty())
        return ranges;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t dash = item.find('-');
        const auto first = vlan_id(item.substr(0, dash));
        // An item without a dash is a one-ID range; "30-10" fails because last is below first.
        const auto last = dash == std::string_view::npos ? first : vlan_id(item.substr(dash + 1));
        if (!first || !last || *last < *first)
            return std::nullopt;
        ranges.emplace_back(*first, *last);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<VlanRange> merged;
    for (const VlanRange &r : ranges) {
        // Example: "5,1-3,4" sorts to 1-3, 4-4, 5-5 and merges to the single range 1-5, because
        // each range starts at most one past the previous end.
        if (!merged.empty() && r.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    return merged;
}

int members_status(const char *text)
{
    if (text == nullptr)
        return kBadArgument;
    // strnlen stops at kMembersMax+1, so an overlong text is never scanned in full. A control
    // character in that prefix is reported before the length.
    const std::size_t len = strnlen(text, kMembersMax + 1);
    for (std::size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes below 0x20 and DEL are rejected here; bytes from 0x80 up pass on to the parser.
        if (c < 0x20 || c == 0x7f)
            return kControlCharacter;
    }
    if (len > kMembersMax)
        return kTextTooLong;
    return parse_members(std::string_view(text, len)) ? kOk : kBadMembers;
}

} // namespace kvdlinux
