// --fail FN[#N][=VALUE]: the N-th call (default 1) of platform function FN
// ("*" for any function) returns VALUE (default -1) and changes nothing.
#ifndef ETHCFG_FAULT_SPEC_H
#define ETHCFG_FAULT_SPEC_H

#include <string_view>

#include "kvd_sim.h"

namespace ethcfg {

// InputError naming the option for an unknown function or a bad number.
kvdsim::Fault parse_fault_spec(std::string_view spec);

} // namespace ethcfg

#endif
