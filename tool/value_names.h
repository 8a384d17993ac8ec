// Names for the platform's numeric codes, shown beside the numbers in the
// reports: an 802.1X role, a VLAN type, a bridge number.
#ifndef ETHCFG_VALUE_NAMES_H
#define ETHCFG_VALUE_NAMES_H

#include <map>
#include <string>

namespace ethcfg {

// Bridge number -> Linux bridge name, from HOST.json; empty for a
// simulated access point (the numbers' meaning is named instead).
using BridgeNames = std::map<int, std::string>;

// The name of value (a display text, as in a Changes row) of setting (a
// PLATFORM.json key path within a port or the file); "" when the setting
// has no coded values or the value is not a number.
std::string value_name(const std::string &setting, const std::string &value, const BridgeNames &bridges);

// "2 (authenticator)", or value alone when it has no name.
std::string with_name(const std::string &setting, const std::string &value, const BridgeNames &bridges);

} // namespace ethcfg

#endif
