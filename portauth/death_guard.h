// A small child process that closes the port when the helper dies in a way
// the helper cannot handle itself (SIGKILL, the OOM killer, a crash). It
// waits on a pipe whose only writer is the helper: end of file without a
// goodbye means the helper is gone, and the guard locks the port and
// removes every entry on it. It holds CAP_NET_ADMIN only, like the helper.
#ifndef PORTAUTH_DEATH_GUARD_H
#define PORTAUTH_DEATH_GUARD_H

#include <string>
#include <sys/types.h>

namespace portauth {

class DeathGuard {
public:
    DeathGuard() = default;
    ~DeathGuard();
    DeathGuard(const DeathGuard &) = delete;
    DeathGuard &operator=(const DeathGuard &) = delete;

    // Forks the guard for ifname. Empty: done; else one line.
    std::string start(const std::string &ifname);
    // False when the guard has exited (it is then started again).
    bool alive();
    // The helper closed the port itself: the guard leaves without acting.
    // Waits a bounded time for it.
    void stand_down();

private:
    pid_t pid_ = -1;
    int pipe_ = -1;
};

} // namespace portauth

#endif
