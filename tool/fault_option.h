// --fail FN[#N][=VALUE]: the N-th call (default 1) of platform function FN
// ("*" for any function) returns VALUE (default -1) and changes nothing.
#ifndef ETHCFG_FAULT_OPTION_H
#define ETHCFG_FAULT_OPTION_H

#include <string_view>

#include "kvd_sim.h"

namespace ethcfg {

// InputError naming the option for an unknown function or a bad number.
kvdsim::Fault parse_fault_option(std::string_view option);

} // namespace ethcfg

#endif
