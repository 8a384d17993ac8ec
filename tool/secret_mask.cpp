/*
 * Copies a recorded kvd call and replaces the text of its secret arguments with kMaskedSecret,
 * leaving the caller's call untouched. mask_call picks the secret argument positions by function
 * name, and mask_arg recurses into nested argument lists. Empty strings are never replaced.
 */
#include "secret_mask.h"

namespace ethcfg {

namespace {

void mask_arg(kvdsim::Arg &arg)
{
    if (arg.kind == kvdsim::Arg::Kind::Str && !arg.s.empty())
        arg.s = kMaskedSecret;
    for (auto &item : arg.list)
        mask_arg(item);
}

} // namespace

bool is_secret_key(std::string_view key) { return key == "secret" || key == "eap_password"; }

kvdsim::Call mask_call(const kvdsim::Call &call)
{
    kvdsim::Call out = call;
    // kvd_eth1x_setAAA(ifname, auth addrs, auth ports, auth secrets,
    //                  acct addrs, acct ports, acct secrets)
    if (call.fn == "kvd_eth1x_setAAA") {
        // Indices 3 and 6 are the auth and acct secret lists; a call with fewer arguments skips
        // the missing index instead of reading past args.
        for (const std::size_t i : {std::size_t{3}, std::size_t{6}})
            if (i < out.args.size())
                mask_arg(out.args[i]);
    } else if (call.fn == "kvd_eth1x_psetEAPPassword" && out.args.size() > 1) {
        mask_arg(out.args[1]);
    }
    return out;
}

} // namespace ethcfg
