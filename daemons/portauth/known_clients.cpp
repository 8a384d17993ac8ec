/*
 * Keeps a set of client MACs mirrored in the file at path_. load replaces the set with what the
 * file holds, and add, remove and keep_only change the set and then rewrite the whole file through
 * save, but only when the set actually changed. The set is capped at kMaxClients both when loading
 * and when adding.
 */
#include "known_clients.h"

#include "nas_id_text.h"
#include "private_file.h"

#include <sstream>

namespace portauth {

namespace {

// A port serves a few clients; the file is not a place to grow without end.
constexpr std::size_t kMaxClients = 1024;

} // namespace

void KnownClients::load()
{
    macs_.clear();
    std::string text;
    // A file that cannot be read leaves the set empty.
    if (!kvdlinux::read_small_file(path_, text))
        return;
    std::istringstream in(text);
    std::string line;
    // Lines that do not parse as a MAC are skipped and duplicates collapse. Reading stops once
    // kMaxClients are held.
    while (std::getline(in, line) && macs_.size() < kMaxClients) {
        if (auto mac = kvdlinux::portaccess::parse_mac(line))
            macs_.insert(*mac);
    }
}

std::string KnownClients::save()
{
    std::string text;
    for (const kvdlinux::portaccess::Mac &m : macs_)
        text += kvdlinux::portaccess::mac_text(m) + "\n";
    return kvdlinux::write_private_file(path_, text);
}

std::string KnownClients::add(const kvdlinux::portaccess::Mac &mac)
{
    // A duplicate or a full set returns empty without writing, so a client past the cap is not
    // remembered and no error is reported.
    if (macs_.contains(mac) || macs_.size() >= kMaxClients)
        return {};
    macs_.insert(mac);
    return save();
}

std::string KnownClients::remove(const kvdlinux::portaccess::Mac &mac)
{
    if (macs_.erase(mac) == 0)
        return {};
    return save();
}

std::string KnownClients::keep_only(const std::set<kvdlinux::portaccess::Mac> &macs)
{
    const std::size_t before = macs_.size();
    std::erase_if(macs_, [&](const kvdlinux::portaccess::Mac &m) { return !macs.contains(m); });
    // The file is rewritten only when something was erased; otherwise the result is empty.
    return macs_.size() == before ? std::string() : save();
}

} // namespace portauth
