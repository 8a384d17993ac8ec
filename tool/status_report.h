// `ethcfg status` for people (a table) and for scripts (one JSON document).
#ifndef ETHCFG_STATUS_REPORT_H
#define ETHCFG_STATUS_REPORT_H

#include "status_model.h"

#include <string>

namespace ethcfg::status {

using kvdlinux::status::Daemon;
using kvdlinux::status::Host;
using kvdlinux::status::Port;

std::string status_table(const Host &host);
std::string status_json(const Host &host);

} // namespace ethcfg::status

#endif
