#include "secret_mask.h"

#include <algorithm>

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
        for (const std::size_t i : {std::size_t{3}, std::size_t{6}})
            if (i < out.args.size())
                mask_arg(out.args[i]);
    } else if (call.fn == "kvd_eth1x_psetEAPPassword" && out.args.size() > 1) {
        mask_arg(out.args[1]);
    }
    return out;
}

void SecretSet::add(std::string_view secret)
{
    if (secret.empty())
        return;
    if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end())
        secrets_.emplace_back(secret);
}

void SecretSet::add_state(const kvdsim::ApState &state)
{
    for (const auto &port : state.ports) {
        add(port.dot1x.eap_password);
        for (const auto &s : port.dot1x.auth_servers)
            add(s.secret);
        for (const auto &s : port.dot1x.acct_servers)
            add(s.secret);
    }
}

std::string SecretSet::mask_text(std::string text) const
{
    // Longest first, so a secret that contains another is masked whole.
    std::vector<const std::string *> order;
    for (const auto &s : secrets_)
        order.push_back(&s);
    std::sort(order.begin(), order.end(), [](auto *a, auto *b) { return a->size() > b->size(); });
    const std::string masked = std::string("[") + kMaskedSecret + "]";
    for (const std::string *s : order) {
        const std::string needle = "[" + *s + "]";
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
            text.replace(at, needle.size(), masked);
            at += masked.size();
        }
    }
    return text;
}

} // namespace ethcfg
