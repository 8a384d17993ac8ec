// The clients a port had authorized, kept in a private file of the state
// directory so that they survive a restart of hostapd, of the helper, and
// `ethcfg down`: after one, each is asked to authenticate again.
#ifndef PORTAUTH_KNOWN_CLIENTS_H
#define PORTAUTH_KNOWN_CLIENTS_H

#include "bridge_port.h"

#include <set>
#include <string>

namespace portauth {

class KnownClients {
public:
    explicit KnownClients(std::string path) : path_(std::move(path)) {}
    // Reads the file; a missing or unreadable one is an empty list.
    void load();
    // Each returns the write's error, empty when done or nothing changed.
    std::string add(const kvdlinux::portaccess::Mac &mac);
    std::string remove(const kvdlinux::portaccess::Mac &mac);
    std::string keep_only(const std::set<kvdlinux::portaccess::Mac> &macs);
    const std::set<kvdlinux::portaccess::Mac> &macs() const { return macs_; }

private:
    std::string save();
    std::string path_;
    std::set<kvdlinux::portaccess::Mac> macs_;
};

} // namespace portauth

#endif
