// The 802.1X hook of the commit: an authenticator or a supplicant per
// port, from the stored role, servers, NAS-ID and credentials (portaccess/).
#ifndef KVD_LINUX_DOT1X_COMMIT_H
#define KVD_LINUX_DOT1X_COMMIT_H

#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace kvdlinux::portaccess {
class PortsCommit;
}

namespace kvdlinux {

class Host;
class ProcessScan;

// The 802.1X part of a commit, decided from the store as it stands (the
// ports' VLANs from the kernel's model): which authenticator ports hostapd
// takes afresh, which leave port control. Nothing is changed yet; the
// commit's plan carries it out in its stages. A port whose 802.1X settings
// did not change keeps its daemons. scan: the commit's reading of /proc.
std::shared_ptr<portaccess::PortsCommit> plan_dot1x(const Host &host,
                                                    std::shared_ptr<const ProcessScan> scan);

// Its daemons' stage. A failure holds one line (every failed port in it).
// *touched gets the ports whose daemons were started or stopped. A dry
// run's host gets the actions that would be taken, and nothing is done.
Error finish_dot1x(Host &host, portaccess::PortsCommit &dot1x, std::vector<std::string> *touched);

// Called by kvd_linux_down for the state directory: stops what the commit
// started; actions (when given) gets a line per daemon stopped.
void down_dot1x(const std::string &state_dir, int dirfd, std::vector<std::string> *actions = nullptr);

} // namespace kvdlinux

#endif
