// kvd_linux.h: open, commit, notices, statistics, close, down.
#include "api_session.h"
#include "kvd_linux.h"
#include "preflight.h"

namespace kvdlinux::api {

// This one function-local mutex is taken by open, commit and close here, so a handle cannot be
// closed while another thread commits it.
std::mutex &lock()
{
    static std::mutex mu;
    return mu;
}

namespace {
// This is the only session of the process. It is set in open and cleared in close, both under
// lock().
KvdSession *g_current = nullptr;
} // namespace

KvdSession *current() { return g_current; }
void set_current(KvdSession *s) { g_current = s; }

} // namespace kvdlinux::api

using namespace kvdlinux;
using namespace kvdlinux::api;

extern "C" {

KVD_EXPORT int kvd_linux_open(const char *host_file, int flags, KvdHandle *out, char *err, int err_size)
{
    try {
        // out is cleared first, so every failure leaves the caller with a null handle.
        if (out != nullptr)
            *out = nullptr;
        if (host_file == nullptr || out == nullptr) {
            put_error(err, err_size, "kvd_linux_open: no HOST.json path or no handle to fill");
            return 1;
        }
        const std::lock_guard<std::mutex> guard(lock());
        // Only one host can be open per process; a second open fails until kvd_linux_close runs.
        if (current() != nullptr) {
            put_error(err, err_size,
                      std::string(host_file) + ": another host is already open in this process");
            return 1;
        }
        auto host = Host::open(host_file, flags);
        if (!host.ok()) {
            put_error(err, err_size, host.error().message());
            return 1;
        }
        // The session owns the moved-in host, and the handle given out is the session pointer.
        auto *s = new KvdSession();
        s->host = std::move(*host);
        set_current(s);
        *out = s;
        return 0;
    } catch (...) {
        // Any exception, whatever its cause, is reported as out of memory against the file.
        put_error(err, err_size,
                  std::string(host_file != nullptr ? host_file : "HOST.json") + ": out of memory");
        return 1;
    }
}

KVD_EXPORT int kvd_linux_commit(KvdHandle h, char *err, int err_size)
{
    try {
        const std::lock_guard<std::mutex> guard(lock());
        Host *host = host_of(h);
        if (host == nullptr) {
            put_error(err, err_size, "kvd_linux_commit: the handle names no open host");
            return 1;
        }
        // The store first, once per transaction: a kill while the daemons
        // are brought to it then leaves a store that says what they should
        // be, and the next commit finishes the job. The daemons follow the
        // model even when the write fails: the sets' kernel changes
        // happened already.
        const Error stored = host->end_transaction();
        const Error daemons = host->commit();
        // When both steps fail, the store's error is reported. When only the daemons fail, theirs
        // is reported.
        const Error &first = stored.ok() ? daemons : stored;
        if (!first.ok()) {
            put_error(err, err_size, first.message());
            return 1;
        }
        return 0;
    } catch (...) {
        put_error(err, err_size, "kvd_linux_commit: out of memory");
        return 1;
    }
}

KVD_EXPORT int kvd_linux_notice(KvdHandle h, int index, char *buf, int size)
{
    return with_host_as_is(h, 1, [&](Host &host) {
        const auto &n = host.notices();
        // Indexes start at 0 and return 1 past the end, so a caller reads from 0 until it gets 1.
        if (index < 0 || static_cast<std::size_t>(index) >= n.size())
            return 1;
        if (buf == nullptr || size < 1)
            return 1;
        copy_out(buf, size, n[static_cast<std::size_t>(index)]);
        return 0;
    });
}

KVD_EXPORT int kvd_linux_action(KvdHandle h, int index, char *buf, int size)
{
    return with_host_as_is(h, 1, [&](Host &host) {
        const auto &a = host.actions();
        if (index < 0 || static_cast<std::size_t>(index) >= a.size())
            return 1;
        if (buf == nullptr || size < 1)
            return 1;
        copy_out(buf, size, a[static_cast<std::size_t>(index)]);
        return 0;
    });
}

KVD_EXPORT int kvd_linux_preflight(const char *host_file, char *err, int err_size)
{
    try {
        if (host_file == nullptr) {
            put_error(err, err_size, "kvd_linux_preflight: no HOST.json path");
            return 1;
        }
        // This needs no open handle: it only loads the config from the path and checks it.
        const auto cfg = load_host_config(host_file);
        if (!cfg.ok()) {
            put_error(err, err_size, cfg.error().message());
            return 1;
        }
        const Error e = preflight(*cfg, host_file);
        if (e.ok())
            return 0;
        put_error(err, err_size, e.message());
        return 1;
    } catch (...) {
        put_error(err, err_size, "kvd_linux_preflight: out of memory");
        return 1;
    }
}

KVD_EXPORT int kvd_linux_stats(KvdHandle h, KvdLinuxStats *out)
{
    return with_host_as_is(h, 1, [&](Host &host) {
        // The statistics struct is copied whole into the caller's struct.
        if (out == nullptr)
            return 1;
        *out = host.stats();
        return 0;
    });
}

KVD_EXPORT void kvd_linux_close(KvdHandle h)
{
    try {
        const std::lock_guard<std::mutex> guard(lock());
        Host *host = host_of(h);
        if (host == nullptr)
            return;
        // Closed without a commit: the store records the sets, and the
        // kernel is brought to them, closed (the daemons follow at the
        // next commit). Nobody to report a failure to: the next apply sets
        // the values again.
        (void)host->end_transaction();
        (void)host->settle_kernel();
        // current() is cleared before the delete, so it never returns the freed session.
        KvdSession *s = current();
        set_current(nullptr);
        s->tag = 0;
        delete s;
    } catch (...) {
        // Nothing to report to.
    }
}

KVD_EXPORT int kvd_linux_state_dir(const char *host_file, char *buf, int size)
{
    try {
        if (buf == nullptr || size < 1)
            return 1;
        if (host_file == nullptr) {
            put_error(buf, size, "kvd_linux_state_dir: no HOST.json path");
            return 1;
        }
        const auto cfg = load_host_config(host_file);
        if (!cfg.ok()) {
            put_error(buf, size, cfg.error().message());
            return 1;
        }
        // A directory that does not fit is not cut. For example, size 10 and a 10-character
        // directory need 11 bytes, so the buffer is emptied and the call returns 1.
        if (cfg->state_dir.size() >= static_cast<std::size_t>(size)) {
            buf[0] = '\0';
            return 1;
        }
        copy_out(buf, size, cfg->state_dir);
        return 0;
    } catch (...) {
        put_error(buf, size, "kvd_linux_state_dir: out of memory");
        return 1;
    }
}

KVD_EXPORT int kvd_linux_down_actions(const char *host_file, char *actions, int actions_size, char *err,
                                      int err_size)
{
    try {
        // actions is emptied first, so an early failure leaves it empty.
        if (actions != nullptr && actions_size > 0)
            actions[0] = '\0';
        if (host_file == nullptr) {
            put_error(err, err_size, "kvd_linux_down: no HOST.json path");
            return 1;
        }
        std::vector<std::string> done;
        // This runs without an open session. The lines already done are copied even when down
        // fails.
        const Error e = Host::down(host_file, &done);
        if (!e.ok())
            put_error(err, err_size, e.message());
        copy_lines(actions, actions_size, done);
        return e.ok() ? 0 : 1;
    } catch (...) {
        put_error(err, err_size, "kvd_linux_down: out of memory");
        return 1;
    }
}

KVD_EXPORT int kvd_linux_down(const char *host_file, char *err, int err_size)
{
    // This is the same as kvd_linux_down_actions with no buffer for the action list.
    return kvd_linux_down_actions(host_file, nullptr, 0, err, err_size);
}

} // extern "C"
