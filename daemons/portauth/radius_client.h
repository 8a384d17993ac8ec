// One MAC authentication bypass request to the port's RADIUS servers, with
// radcli: an Access-Request whose User-Name and User-Password are the MAC
// in lower-case hexadecimal without separators ("020000aabbcc"),
// Service-Type Call-Check, Calling-Station-Id the MAC as "02-00-00-AA-BB-CC",
// the port's NAS-Identifier and NAS-IP-Address. Blocking, bounded: each
// server is tried twice, 2 s apart, in order.
#ifndef PORTAUTH_RADIUS_CLIENT_H
#define PORTAUTH_RADIUS_CLIENT_H

#include "bridge_port.h"
#include "mab_conf.h"

#include <string>

namespace portauth {

struct MabAnswer {
    enum Kind { kAccept, kReject, kNoAnswer } kind = kNoAnswer;
    int session_timeout = 0; // seconds from the Accept; 0: none given
    std::string error;       // kNoAnswer: why (never a secret)
};

std::string mab_user_name(const kvdlinux::portaccess::Mac &mac);
MabAnswer ask_mab(const kvdlinux::portaccess::MabSettings &settings, const kvdlinux::portaccess::Mac &mac);

} // namespace portauth

#endif
