// The core's values that meet a daemon's syntax: interface and bridge
// names (dnsmasq's interface=, nftables' iifname "...", lldpd's interface
// pattern), HOST.json's names and addresses for dnsmasq, and the state
// directory's path in dnsmasq's log-facility=. They come from HOST.json,
// which is trusted and checked when it is read; the writers check them
// again here, so a value that would end a line, a quoted string or a list
// of those formats never reaches a daemon, whatever its origin.
#ifndef KVD_LINUX_DAEMON_TEXT_H
#define KVD_LINUX_DAEMON_TEXT_H

#include <string>
#include <string_view>

namespace kvdlinux {

// A value placed bare into a daemon's line: printable ASCII without
// whitespace, quotes, backslash, '#' or ','. When refused, *why says why
// ("value holds a control character" for bytes below 0x20 or DEL).
bool bare_daemon_value(std::string_view value, std::string *why);

// A path for a daemon's line: as above, but '/' and ',' allowed.
bool daemon_path(std::string_view path, std::string *why);

} // namespace kvdlinux

#endif
