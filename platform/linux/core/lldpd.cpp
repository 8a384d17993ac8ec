/*
 * Starts, configures and stops an lldpd kept inside the host's state directory. lldpd_begin checks
 * the port names, finds the program, stops any earlier instance so its control socket is free, and
 * starts lldpd through DaemonStart with a readiness test that connects to that socket. A deferred
 * step then runs lldpd_configure, which pushes the settings over lldpctl and writes them as text
 * to the applied file. Connection wraps one lldpctl connection and caches its configuration atom;
 * lldpd_stop stops the daemon with the same setup and removes its pid, socket, lock and applied
 * files.
 */
#include "lldpd.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <lldpctl.h>

#include "daemon_text.h"
#include "private_file.h"
#include "process.h"

namespace kvdlinux {

namespace {

// Milliseconds: the first bounds the wait for the control socket to answer, the second is the stop
// grace.
constexpr int kStartWaitMs = 5000;
constexpr int kStopWaitMs = 3000;

// Installed before each connection so that lldpctl's own log messages are discarded.
void quiet_log(int /*severity*/, const char * /*msg*/) {}

class Connection {
public:
    explicit Connection(const std::string &socket_path)
    {
        lldpctl_log_callback(quiet_log);
        // May give null; config and error both allow for that.
        conn_ = lldpctl_new_name(socket_path.c_str(), nullptr, nullptr, nullptr);
    }
    ~Connection()
    {
        if (config_ != nullptr)
            lldpctl_atom_dec_ref(config_);
        if (conn_ != nullptr)
            lldpctl_release(conn_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The configuration atom; null when lldpd does not answer.
    lldpctl_atom_t *config()
    {
        // Fetched once and kept; a failed fetch leaves it null, so the next call tries again. The
        // destructor drops the reference.
        if (config_ == nullptr && conn_ != nullptr)
            config_ = lldpctl_get_configuration(conn_);
        return config_;
    }

    std::string error() const
    {
        // A null connection means lldpctl_new_name could not allocate one.
        return conn_ == nullptr ? "out of memory" : lldpctl_strerror(lldpctl_last_error(conn_));
    }

private:
    lldpctl_conn_t *conn_ = nullptr;
    lldpctl_atom_t *config_ = nullptr;
};

// The pattern is lldpd's list syntax: each name must be one plain item.
Error check_pattern(const LldpdSettings &s)
{
    std::string why;
    for (const std::string &port : s.ports) {
        // why is filled by bare_daemon_value; a name it accepts that still holds a pattern
        // character, such as "eth*", leaves why empty and gets the generic reason.
        if (!bare_daemon_value(port, &why) || port.find_first_of("*?![]") != std::string::npos)
            return Error::from_errno(kInternal, EINVAL,
                                     "lldpd: port name \"" + port +
                                         "\": " + (why.empty() ? "holds a pattern character" : why));
    }
    return Error();
}

// -dd: in the foreground, logging to standard error only (lldpd.log);
// -L "": no lldpcli run at start, so no system configuration file is read.
// lldpd rewrites its arguments, so it is found by its control socket.
DaemonSetup lldpd_setup(const std::string &state_dir, int dirfd, const std::string &exe,
                        const std::string &pattern)
{
    DaemonSetup setup;
    setup.state_dir = state_dir;
    setup.state_dir_fd = dirfd;
    setup.record = kLldpdPid;
    // -u puts the control socket in the state directory, and -I limits lldpd to the interfaces of
    // the pattern.
    setup.argv = {exe, "-dd", "-L", "", "-u", state_dir + "/" + kLldpdSocket, "-I", pattern};
    setup.log = kLldpdLog;
    setup.marker_socket = state_dir + "/" + kLldpdSocket;
    setup.stop_grace_ms = kStopWaitMs;
    return setup;
}

Error apply(Connection &c, const LldpdSettings &s)
{
    if (Error e = check_pattern(s); !e.ok())
        return e;
    lldpctl_atom_t *config = c.config();
    if (config == nullptr)
        return Error::from_errno(kInternal, ECONNREFUSED,
                                 "lldpd: cannot reach its control socket: " + c.error());
    const std::string pattern = s.pattern();
    // Each set takes effect at once in lldpd. The last one, an interval of
    // -1, asks for a transmission now, so neighbours learn the new settings
    // without waiting for the next interval.
    const char *failed = nullptr;
    // The chain stops at the first refused setting; those already set stay in effect in lldpd.
    if (lldpctl_atom_set_str(config, lldpctl_k_config_iface_pattern, pattern.c_str()) == nullptr)
        failed = "interface pattern";
    else if (lldpctl_atom_set_int(config, lldpctl_k_config_tx_hold, s.hold) == nullptr)
        failed = "tx-hold";
    else if (lldpctl_atom_set_int(config, lldpctl_k_config_chassis_mgmt_advertise, s.mgmt != 0 ? 1 : 0) ==
             nullptr)
        failed = "management address advertisement";
    else if (lldpctl_atom_set_int(config, lldpctl_k_config_tx_interval, s.interval) == nullptr)
        failed = "tx-interval";
    else if (lldpctl_atom_set_int(config, lldpctl_k_config_tx_interval, -1) == nullptr)
        failed = "transmission";
    if (failed != nullptr)
        return Error::from_errno(kInternal, EIO,
                                 std::string("lldpd: cannot set the ") + failed + ": " + c.error());
    return Error();
}

} // namespace

std::string LldpdSettings::pattern() const
{
    // "!*" matches no interface, so an empty list makes lldpd use none; otherwise the names are
    // joined by commas, e.g. {"p1","p2"} gives "p1,p2".
    if (ports.empty())
        return "!*";
    std::string out;
    for (const std::string &p : ports)
        out += (out.empty() ? "" : ",") + p;
    return out;
}

int lldp_hold_multiplier(int interval, int holdtime)
{
    if (interval < 1)
        interval = 1;
    // Rounds up, so interval × hold covers holdtime: interval 30 with holdtime 100 gives (100 +
    // 29) / 30 = 4. The result is at least 1 and at most 65535 / interval, so interval × hold
    // never exceeds 65535; an interval below 1 counts as 1.
    int hold = (holdtime + interval - 1) / interval;
    hold = std::max(hold, 1);
    return std::min(hold, std::max(1, 65535 / interval));
}

std::string lldpd_settings_text(const LldpdSettings &s)
{
    // One setting per line; this text is what lldpd_configure writes as the applied record.
    return "tx-interval " + std::to_string(s.interval) + "\ntx-hold " + std::to_string(s.hold) +
           "\nmanagement-addresses-advertisements " + std::to_string(s.mgmt) + "\ninterface-pattern " +
           s.pattern() + "\n";
}

bool lldpd_running(int dirfd, PidRecord *rec) { return recorded_daemon_running(dirfd, kLldpdPid, rec); }

Error lldpd_configure(const std::string &state_dir, int dirfd, const LldpdSettings &s)
{
    Connection c(state_dir + "/" + kLldpdSocket);
    if (Error e = apply(c, s); !e.ok())
        return e;
    std::string werr;
    // The record is written only after every setting was accepted, so it never shows settings
    // lldpd refused.
    if (const int rc =
            write_file_at(dirfd, state_dir, kLldpdApplied, lldpd_settings_text(s), &werr, Sync::kReplaceOnly);
        rc != 0)
        return Error::from_errno(kInternal, rc, "lldpd: " + werr);
    return Error();
}

HostDaemonStart lldpd_begin(const std::string &state_dir, int dirfd, const LldpdSettings &s,
                            const ProcessScan &scan)
{
    // apply checks the names again; checking here refuses bad names before anything is stopped or
    // started.
    if (Error e = check_pattern(s); !e.ok())
        return {"lldpd", e};
    const std::string exe = find_program("lldpd");
    if (exe.empty()) {
        return {"lldpd",
                Error::from_errno(kInternal, ENOENT,
                                  "lldpd: not installed (no lldpd in /usr/sbin, /sbin, /usr/bin or /bin)")};
    }
    const std::string sock = state_dir + "/" + kLldpdSocket;
    // sun_path has room for the terminating NUL too, so the path must be shorter than the array.
    if (sock.size() >= sizeof(sockaddr_un{}.sun_path))
        return {"lldpd", Error::from_errno(kInternal, ENAMETOOLONG,
                                           "lldpd: " + sock + ": too long for a control socket (at most " +
                                               std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
                                               " bytes): choose a shorter state_dir")};
    // Whatever of it still runs goes first, so its socket is free.
    lldpd_stop(state_dir, dirfd, scan);
    // lldpd's privilege separation chroots into this directory.
    (void)::mkdir("/run/lldpd", 0755);

    DaemonSetup setup = lldpd_setup(state_dir, dirfd, exe, s.pattern());
    // Ready once its control socket answers.
    setup.ready = [sock](pid_t) {
        struct stat st {};
        if (::stat(sock.c_str(), &st) != 0)
            return false;
        Connection c(sock);
        return c.config() != nullptr;
    };
    setup.ready_timeout_ms = kStartWaitMs;
    // Configured once it serves.
    return {"lldpd",
            DaemonStart::begin(setup, scan),
            [state_dir, dirfd, s] { return lldpd_configure(state_dir, dirfd, s); },
            {}};
}

void lldpd_stop(const std::string &state_dir, int dirfd, const ProcessScan &scan)
{
    const std::string exe = find_program("lldpd");
    // The daemon is stopped only when the program can be found; its files are removed either way.
    if (!exe.empty())
        (void)stop_daemon(lldpd_setup(state_dir, dirfd, exe, ""), scan);
    const std::string dir = state_dir + "/";
    for (const std::string &name : {std::string(kLldpdPid), std::string(kLldpdSocket),
                                    std::string(kLldpdSocket) + ".lock", std::string(kLldpdApplied)})
        remove_dir_file(dirfd, state_dir, dir + name);
}

} // namespace kvdlinux
