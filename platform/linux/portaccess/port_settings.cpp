/*
 * Sorts role codes: roles 2 and 3 authenticate clients, and role 4 logs in upstream.
 */
#include "port_settings.h"

namespace kvdlinux::portaccess {

bool is_authenticator(int role) { return role == kRolePerClient || role == kRoleMultiHost; }
bool is_supplicant(int role) { return role == kRoleSupplicant; }

} // namespace kvdlinux::portaccess
