/*
 * Adds the MACs that MAC authentication bypass admitted on a port, read from the authorizer's
 * files in the state directory, to the port's bypass list and to its authorized clients.
 */
#include "status_mab.h"

#include "bridge_port.h"
#include "mab_conf.h"
#include "nas_id_text.h"
#include "private_file.h"

#include <algorithm>
#include <sstream>

namespace kvdlinux::status {

void add_mac_bypass_clients(const std::string &state_dir, Port &p)
{
    std::string text;
    // Only while the port has MAC bypass: a file left from before says nothing.
    const std::string settings = portaccess::mab_file(state_dir, p.name);
    // The settings file only has to be readable. The clients file supplies the
    // whitespace-separated MACs.
    if (!kvdlinux::read_small_file(settings, text) || !kvdlinux::read_small_file(settings + "-clients", text))
        return;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        const auto mac = portaccess::parse_mac(word);
        if (!mac)
            continue;
        // Words that do not parse are skipped. Each MAC is rewritten in one canonical text form so
        // it compares equal to hostapd's entries and to the bridge's forwarding entries.
        const std::string name = portaccess::mac_text(*mac);
        p.mac_bypass_clients.push_back(name);
        if (std::ranges::find(p.clients, name) == p.clients.end())
            p.clients.push_back(name);
    }
}

} // namespace kvdlinux::status
