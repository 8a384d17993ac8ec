// The sub-configuration service: runs the field handlers of a descriptor
// list in list order and stops at the first failure.
//
//  kind 1: the handler runs when the one-byte presence flag at present_ref
//          is nonzero;
//  kind 2: present_ref is the string itself; the handler runs with a
//          non-null string, handler2 (when set) runs with null otherwise.
//
// A list it cannot run safely (null list with entries, negative count,
// null presence flag of kind 1, a missing handler that would run, an
// unknown kind) is refused with -1.
#include <cstdint>

#include "apcfg_agent.h"

namespace {

constexpr int kRefused = -1;

int run_one(const SubCfgDesc &d)
{
    switch (d.kind) {
    case SUB_CFG_KIND_FLAGGED:
        if (!d.present_ref)
            return kRefused;
        if (*static_cast<const uint8_t *>(d.present_ref) == 0)
            return 0;
        return d.handler ? d.handler(d.value_ref, d.ctx) : kRefused;
    case SUB_CFG_KIND_STRING:
        if (d.present_ref)
            return d.handler ? d.handler(d.value_ref, d.ctx) : kRefused;
        return d.handler2 ? d.handler2(nullptr, d.ctx) : 0;
    default: return kRefused;
    }
}

} // namespace

extern "C" int apcfg_set_gpb_sub_cfg(const SubCfgDesc *list, int count)
{
    if (count < 0 || (count > 0 && !list))
        return kRefused;
    for (int i = 0; i < count; ++i) {
        const int rc = run_one(list[i]);
        if (rc != 0)
            return rc;
    }
    return 0;
}
