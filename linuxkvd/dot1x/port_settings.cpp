/*
 * Classifies a stored 802.1X port role as an authenticator or a supplicant.
 */
#include "port_settings.h"

namespace dot1x {

bool is_authenticator(int role) { return role == kRolePerClient || role == kRoleMultiHost; }
bool is_supplicant(int role) { return role == kRoleSupplicant; }

} // namespace dot1x
