/*
 * Turns one --fail argument into a kvdsim::Fault. The text after the first '=' becomes the value,
 * then the text after the first '#' in what is left becomes the call number, and the remainder is
 * the function name, which must be "*" or one of kvdsim::function_names().
 */
#include "fault_option.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "input_error.h"

namespace ethcfg {

namespace {

bool parse_int(std::string_view text, int &out)
{
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    // True only when the whole text is a base-10 int. Empty text, trailing characters, a leading
    // '+' or a value out of int range all fail.
    return !text.empty() && ec == std::errc() && ptr == end;
}

} // namespace

kvdsim::Fault parse_fault_option(std::string_view option)
{
    const std::string where = "--fail " + std::string(option);
    kvdsim::Fault fault;
    std::string_view rest = option;

    if (const auto eq = rest.find('='); eq != std::string_view::npos) {
        if (!parse_int(rest.substr(eq + 1), fault.value))
            throw InputError(where, "the value after '=' must be an integer");
        rest = rest.substr(0, eq);
    }
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        if (!parse_int(rest.substr(hash + 1), fault.nth) || fault.nth < 1)
            throw InputError(where, "the call number after '#' must be a positive integer");
        rest = rest.substr(0, hash);
    }
    fault.fn = std::string(rest);
    const auto &names = kvdsim::function_names();
    if (fault.fn != "*" && std::find(names.begin(), names.end(), fault.fn) == names.end())
        throw InputError(where, "no platform function named \"" + fault.fn +
                                    "\" (expected a kvd_* name such as kvd_if_setVlanConfig, or *)");
    return fault;
}

} // namespace ethcfg
