// What a run changed on the access point, setting by setting.
#ifndef ETHCFG_STATE_DIFF_H
#define ETHCFG_STATE_DIFF_H

#include <string>
#include <vector>

#include "kvd_sim.h"

namespace ethcfg {

struct SettingChange {
    std::string scope;   // the port's name, or "ap" for the access point's own settings
    std::string setting; // PLATFORM.json key path within the port (or the file)
    std::string before;  // display texts: strings quoted, unset values "unset"
    std::string after;
};

// In PLATFORM.json key order, ports first, then the global settings.
std::vector<SettingChange> diff_states(const kvdsim::ApState &before, const kvdsim::ApState &after,
                                       bool show_secrets);

// A text as a quoted, escaped literal that cannot upset a terminal.
std::string quoted(const std::string &text);

} // namespace ethcfg

#endif
