// The LLDP service: global switch, interval, hold time, management flag, and
// the per-port switch.
#include "sim_internal.h"

using namespace kvdsim;

namespace {

// A setting that may be unset: KVD_NOT_SET and nothing written then.
int get_opt(KvdHandle h, Fn fn, int *out, std::optional<int> Lldp::*field)
{
    // No arguments are recorded. A null out is refused, and an unset value returns KVD_NOT_SET
    // with *out left unchanged.
    return with_handle(
        h, fn, kNoSuchThing, [] { return std::vector<Arg>{}; },
        [&](ApState &st) {
            if (out == nullptr)
                return kBadArgument;
            const std::optional<int> &v = st.lldp.*field;
            if (!v)
                return KVD_NOT_SET;
            *out = *v;
            return 0;
        });
}

int set_opt(KvdHandle h, Fn fn, int value, std::optional<int> Lldp::*field)
{
    return with_handle(
        h, fn, kNoSuchThing, [&] { return std::vector<Arg>{Arg::num(value)}; },
        [&](ApState &st) {
            // Any value is stored and marks the setting as set. These calls offer no way to unset
            // it again.
            st.lldp.*field = value;
            return 0;
        });
}

} // namespace

extern "C" {

int kvd_lldpd_isEnabled(KvdHandle h)
{
    return with_handle(
        h, Fn::lldpd_isEnabled, 0, [] { return std::vector<Arg>{}; },
        [](ApState &st) { return st.lldp.enabled; });
}

int kvd_lldpd_setEnable(KvdHandle h, int enable)
{
    return with_handle(
        h, Fn::lldpd_setEnable, kNoSuchThing, [&] { return std::vector<Arg>{Arg::num(enable)}; },
        [&](ApState &st) {
            st.lldp.enabled = enable;
            return 0;
        });
}

int kvd_lldpd_pgetInterval(KvdHandle h, int *interval)
{
    return get_opt(h, Fn::lldpd_pgetInterval, interval, &Lldp::interval);
}

int kvd_lldpd_setInterval(KvdHandle h, int interval)
{
    return set_opt(h, Fn::lldpd_setInterval, interval, &Lldp::interval);
}

int kvd_lldpd_pgetHoldtime(KvdHandle h, int *holdtime)
{
    return get_opt(h, Fn::lldpd_pgetHoldtime, holdtime, &Lldp::holdtime);
}

int kvd_lldpd_setHoldtime(KvdHandle h, int holdtime)
{
    return set_opt(h, Fn::lldpd_setHoldtime, holdtime, &Lldp::holdtime);
}

int kvd_lldpd_pgetMgmt(KvdHandle h, int *mgmt) { return get_opt(h, Fn::lldpd_pgetMgmt, mgmt, &Lldp::mgmt); }

int kvd_lldpd_setMgmt(KvdHandle h, int mgmt) { return set_opt(h, Fn::lldpd_setMgmt, mgmt, &Lldp::mgmt); }

int kvd_lldpd_psetIfname(KvdHandle h, int enable, const char *ifname, int extra)
{
    return with_handle(
        h, Fn::lldpd_psetIfname, kNoSuchThing,
        [&] {
            // Arguments are recorded in call order: enable, name, extra. extra is not stored.
            return std::vector<Arg>{Arg::num(enable), name_arg(ifname), Arg::num(extra)};
        },
        [&](ApState &st) {
            Port *p = find_port(st, ifname);
            if (p == nullptr)
                return kNoSuchThing;
            // Sets the per-port switch; the global enabled flag stays untouched.
            p->lldp = enable;
            return 0;
        });
}

} // extern "C"
