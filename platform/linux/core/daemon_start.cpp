/*
 * Holds one daemon's start, either a failure recorded before its program ran or a DaemonStart
 * under way with a follow-up and an undo. finish awaits it once: it runs undo on failure and then
 * on success.
 */
#include "daemon_start.h"

#include <cerrno>
#include <utility>

namespace kvdlinux {

HostDaemonStart::HostDaemonStart(std::string daemon, Error failed)
    : daemon_(std::move(daemon)), failed_(std::move(failed))
{}

HostDaemonStart::HostDaemonStart(std::string daemon, DaemonStart start, std::function<Error()> then,
                                 std::function<void()> undo)
    : daemon_(std::move(daemon)), start_(std::move(start)), then_(std::move(then)), undo_(std::move(undo))
{}

Error HostDaemonStart::finish(PidRecord *rec)
{
    if (!start_)
        return failed_.ok() ? Error::from_errno(kInternal, EINVAL, daemon_ + ": no start under way")
                            : failed_;
    Error e = start_->finish(rec);
    // Dropped before the result is used, so a second finish gets the "no start under way" error
    // instead of waiting again.
    start_.reset();
    if (!e.ok()) {
        if (undo_)
            undo_();
        return e.about(daemon_);
    }
    return then_ ? then_() : Error();
}

} // namespace kvdlinux
