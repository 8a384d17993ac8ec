// kvd_linux.h: the early boot step that closes ports before any commit.
#include "api_session.h"
#include "boot_lock.h"
#include "kvd_linux.h"

using namespace kvdlinux;
using namespace kvdlinux::api;

extern "C" {

// The call returns 0 when done, 1 on an error with the host still usable, and 2 when the path is
// missing or the host is unusable. The KVD_LINUX_LOCK_ALL bit of flags is passed to lock_ports as
// a bool.
KVD_EXPORT int kvd_linux_lock(const char *host_file, int flags, char *actions, int actions_size, char *err,
                              int err_size)
{
    try {
        if (actions != nullptr && actions_size > 0)
            actions[0] = '\0';
        if (host_file == nullptr) {
            put_error(err, err_size, "kvd_linux_lock: no HOST.json path");
            return 2;
        }
        LockOutcome out;
        const Error e = lock_ports(host_file, (flags & KVD_LINUX_LOCK_ALL) != 0, &out);
        if (!e.ok())
            put_error(err, err_size, e.message());
        copy_lines(actions, actions_size, out.lines);
        // An unusable host returns 2 even when e is ok. The action lines are copied before this
        // check either way.
        if (out.host_unusable)
            return 2;
        return e.ok() ? 0 : 1;
    } catch (...) {
        put_error(err, err_size, "kvd_linux_lock: out of memory");
        return 1;
    }
}

} // extern "C"
