// What ethcfg runs the plug-in against: the simulated access point or a
// Linux host, both seen through the platform interface.
#ifndef ETHCFG_PLATFORM_BACKEND_H
#define ETHCFG_PLATFORM_BACKEND_H

#include <optional>
#include <string>
#include <vector>

#include "kvd_api.h"
#include "kvd_sim.h"

namespace ethcfg {

class Backend {
public:
    virtual ~Backend() = default;

    virtual const KvdApi &api() const = 0;
    // The handle the plug-in is given.
    virtual KvdHandle handle() = 0;

    // Makes this backend answer the calls without a handle on the calling
    // thread, until unbind_thread().
    virtual void bind_thread() {}
    virtual void unbind_thread() {}

    // The state read back through the interface (read_state). The per-port
    // LLDP switch has no read in kvd.h; each backend tells it from what it
    // holds itself (the simulator's model, the Linux backend's store).
    virtual kvdsim::ApState read() = 0;
    // A simulator's own model, every value as it holds it (a read can
    // tell some apart only by what they do, see read_state); none for a
    // host.
    virtual std::optional<kvdsim::ApState> model() const { return std::nullopt; }

    // Called once after the plug-in returns: brings what the platform runs
    // to the settings made. False with a message when that fails.
    virtual bool commit(std::string *error)
    {
        (void)error;
        return true;
    }
    // One line each, raised by the backend during the run.
    virtual std::vector<std::string> notices() const { return {}; }
    // What the run and its commit did to the host (or, in a dry run, would
    // do), one line each.
    virtual std::vector<std::string> actions() const { return {}; }
    // A real host rather than a model: its report tells about the commit
    // and the notices.
    virtual bool is_host() const { return false; }
};

} // namespace ethcfg

#endif
