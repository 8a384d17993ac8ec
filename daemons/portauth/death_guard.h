// A small child process that closes the ports when the helper dies in a way
// the helper cannot handle itself (SIGKILL, the OOM killer, a crash). It
// waits on a pipe whose only writer is the helper: end of file without a
// goodbye means the helper is gone, and the guard locks every port it
// was given and removes every entry on them. It holds CAP_NET_ADMIN only, like the helper.
#ifndef PORTAUTH_DEATH_GUARD_H
#define PORTAUTH_DEATH_GUARD_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace portauth {

class DeathGuard {
public:
    DeathGuard() = default;
    ~DeathGuard();
    DeathGuard(const DeathGuard &) = delete;
    DeathGuard &operator=(const DeathGuard &) = delete;

    // Forks the guard for these ports. Empty: done; else one line.
    std::string start(const std::vector<std::string> &ifnames);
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
