// What ethcfg shows instead of a secret unless --show-secrets is given.
#ifndef ETHCFG_SECRET_MASK_H
#define ETHCFG_SECRET_MASK_H

#include <string_view>

#include "kvd_sim.h"

namespace ethcfg {

inline constexpr const char *kMaskedSecret = "******";

// A platform setting that holds a secret (by its PLATFORM.json key).
bool is_secret_key(std::string_view key);

// The call with its secret arguments masked: the shared secrets of
// kvd_eth1x_setAAA and the text of kvd_eth1x_psetEAPPassword. Empty
// secrets stay empty, so clearing one remains visible.
kvdsim::Call mask_call(const kvdsim::Call &call);

} // namespace ethcfg

#endif
