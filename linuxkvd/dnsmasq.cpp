/*
 * Runs a dnsmasq instance kept in the state directory. dnsmasq_config checks every settings value
 * and turns the settings into the configuration text. dnsmasq_start writes that text atomically,
 * stops the recorded instance, spawns dnsmasq detached with its output going to the state
 * directory's log, records its pid and briefly watches for an early exit or the start line.
 * dnsmasq_running and dnsmasq_stop go by the same pid record. Because the log is kept across
 * starts, its length is taken before each spawn and only later text is searched.
 */
#include "dnsmasq.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "atomic_file.h"
#include "daemon_text.h"
#include "process.h"

namespace kvdlinux {

namespace {

// The start check polls every 5 ms for up to 300 ms (60 polls), a stop waits up to 3 s, and log
// reads are capped at 1 MiB.
constexpr int kStartCheckMs = 300;
constexpr int kStopWaitMs = 3000;
constexpr std::size_t kMaxLogRead = 1u << 20;

// The length of dnsmasq's log now; what it writes from a start on comes
// after that.
std::size_t log_length(const std::string &state_dir)
{
    std::string text;
    return read_small_file(state_dir + "/" + kDnsmasqLog, kMaxLogRead, &text) == 0 ? text.size() : 0;
}

// dnsmasq logs "started, version ..." once its sockets are bound, and exits
// before that on a bad configuration.
bool logged_start(const std::string &state_dir, std::size_t from)
{
    std::string text;
    return read_small_file(state_dir + "/" + kDnsmasqLog, kMaxLogRead, &text) == 0 && text.size() > from &&
           text.find("started, version", from) != std::string::npos;
}

} // namespace

std::optional<std::string> dnsmasq_config(const std::string &state_dir, const DnsmasqSettings &s,
                                          std::string *err)
{
    std::string why;
    // Builds the message from the value's label and the check's reason; err must not be null.
    const auto refuse = [&](const std::string &what) {
        *err = "dnsmasq: " + what + ": " + why;
        return std::nullopt;
    };
    // Every value is checked before any text is built, so a refused value yields nullopt and no
    // partial configuration.
    if (!daemon_path(state_dir, &why))
        return refuse("state directory \"" + state_dir + "\"");
    for (const std::string &b : s.bridges)
        if (!bare_daemon_value(b, &why))
            return refuse("bridge name \"" + b + "\"");
    for (const std::string &u : s.upstream)
        if (!bare_daemon_value(u, &why))
            return refuse("upstream \"" + u + "\"");
    for (const auto &[name, addr] : s.hosts)
        if (!bare_daemon_value(name, &why) || !bare_daemon_value(addr, &why))
            return refuse("host \"" + name + "\"");

    std::string c;
    c += "# Written by the Linux platform backend (libkvd.so); rewritten at each change.\n";
    c += "port=53\n";
    // no-resolv and no-hosts leave the server= and host-record= lines below as the only upstreams
    // and names, and bind-dynamic with interface= binds only to the listed bridges.
    c += "no-resolv\n";
    c += "no-hosts\n";
    c += "no-poll\n";
    c += "bind-dynamic\n";
    c += "except-interface=lo\n";
    c += "cache-size=1000\n";
    // An unprivileged user that exists on every Debian system (dnsmasq-base
    // alone does not create the "dnsmasq" user).
    if (::getpwnam("dnsmasq") != nullptr) {
        c += "user=dnsmasq\n";
    } else {
        c += "user=nobody\n";
    }
    if (::getgrnam("nogroup") != nullptr)
        c += "group=nogroup\n";
    // An empty pid-file value turns dnsmasq's own pid file off; the backend keeps its own
    // PidRecord instead.
    c += "pid-file=\n";
    c += "log-facility=" + state_dir + "/" + kDnsmasqLog + "\n";
    for (const std::string &b : s.bridges)
        c.append("interface=").append(b).append("\n");
    for (const std::string &u : s.upstream)
        c.append("server=").append(u).append("\n");
    for (const auto &[name, addr] : s.hosts)
        c.append("host-record=").append(name).append(",").append(addr).append("\n");
    return c;
}

bool dnsmasq_running(const std::string &state_dir, PidRecord *rec)
{
    PidRecord r;
    if (!read_pid_record(state_dir, kDnsmasqPid, &r) || !process_matches(r))
        return false;
    if (rec != nullptr)
        *rec = r;
    return true;
}

int dnsmasq_start(const std::string &state_dir, const std::string &config, PidRecord *rec, std::string *err)
{
    const std::string exe = find_program("dnsmasq");
    if (exe.empty()) {
        *err = "dnsmasq: not installed (no dnsmasq in /usr/sbin, /sbin, /usr/bin or /bin)";
        return ENOENT;
    }
    // Stops any previously recorded instance first, so its pid record is replaced and its sockets
    // are released.
    dnsmasq_stop(state_dir);
    std::string werr;
    if (atomic_write(state_dir, kDnsmasqConf, config, &werr) != 0) {
        *err = "dnsmasq: " + werr;
        return EIO;
    }
    // -k: in the foreground (we detach it ourselves); -C: this file only.
    const std::vector<std::string> argv = {exe, "-k", "-C", state_dir + "/" + kDnsmasqConf};
    // The log length is taken before the spawn, so a start line from an earlier run cannot be
    // mistaken for this one.
    const std::size_t log_from = log_length(state_dir);
    PidRecord started;
    int rc = spawn_detached(argv, state_dir + "/" + kDnsmasqLog, &started);
    if (rc != 0) {
        *err = "dnsmasq: cannot start " + exe + ": " + std::strerror(rc);
        return rc;
    }
    // Without a pid record the child could not be found again, so it is stopped.
    if (write_pid_record(state_dir, kDnsmasqPid, started, &werr) != 0) {
        (void)stop_process(started, kStopWaitMs);
        *err = "dnsmasq: " + werr;
        return EIO;
    }
    *rec = started;
    // A bad configuration makes it exit at once; a good one logs its start.
    // Neither within the bound: running, so taken as started.
    for (int waited = 0; waited < kStartCheckMs; waited += 5) {
        if (!process_matches(started)) {
            // On an early exit the last log line goes into err, the configuration file is removed
            // and ECHILD is returned, while *rec already holds the dead process's record.
            const std::string line = last_log_line(state_dir, kDnsmasqLog);
            *err = "dnsmasq: exited at start" + (line.empty() ? std::string() : ": " + line);
            (void)::unlink((state_dir + "/" + kDnsmasqConf).c_str());
            return ECHILD;
        }
        if (logged_start(state_dir, log_from))
            return 0;
        sleep_ms(5);
    }
    // If within 300 ms there is neither an exit nor a start line, which also happens when the log
    // is over 1 MiB, the process is still taken as started.
    return 0;
}

// The pid file is unlinked whether or not a record was read or the stop succeeded.
void dnsmasq_stop(const std::string &state_dir)
{
    PidRecord rec;
    if (read_pid_record(state_dir, kDnsmasqPid, &rec))
        (void)stop_process(rec, kStopWaitMs);
    (void)::unlink((state_dir + "/" + kDnsmasqPid).c_str());
}

} // namespace kvdlinux
