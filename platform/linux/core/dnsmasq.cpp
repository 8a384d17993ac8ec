#include "dnsmasq.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon_text.h"
#include "private_file.h"
#include "process.h"

namespace kvdlinux {

namespace {

constexpr int kStartWaitMs = 10000;
constexpr int kStopWaitMs = 3000;
// -k: in the foreground; -C: this file only. Found by that file's path.
DaemonSetup dnsmasq_setup(const std::string &state_dir, int dirfd, const std::string &exe)
{
    DaemonSetup setup;
    setup.state_dir = state_dir;
    setup.state_dir_fd = dirfd;
    setup.record = kDnsmasqPid;
    setup.argv = {exe, "-k", "-C", state_dir + "/" + kDnsmasqConf};
    setup.log = kDnsmasqLog;
    setup.marker_arg = state_dir + "/" + kDnsmasqConf;
    setup.stop_grace_ms = kStopWaitMs;
    return setup;
}

} // namespace

Result<std::string> dnsmasq_config(const std::string &state_dir, const DnsmasqSettings &s)
{
    std::string why;
    const auto refuse = [&](const std::string &what) {
        return Result<std::string>(Error(kInternal, "dnsmasq: " + what + ": " + why));
    };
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
    // Written by dnsmasq once its sockets are bound, before it drops root:
    // its readiness, not our record of it.
    c += "pid-file=" + state_dir + "/" + kDnsmasqReady + "\n";
    c += "log-facility=" + state_dir + "/" + kDnsmasqLog + "\n";
    for (const std::string &b : s.bridges)
        c.append("interface=").append(b).append("\n");
    for (const std::string &u : s.upstream)
        c.append("server=").append(u).append("\n");
    for (const auto &[name, addr] : s.hosts)
        c.append("host-record=").append(name).append(",").append(addr).append("\n");
    return c;
}

bool dnsmasq_running(int dirfd, PidRecord *rec) { return recorded_daemon_running(dirfd, kDnsmasqPid, rec); }

HostDaemonStart dnsmasq_begin(const std::string &state_dir, int dirfd, const std::string &config,
                              const ProcessScan &scan)
{
    const std::string exe = find_program("dnsmasq");
    if (exe.empty())
        return {"dnsmasq", Error::from_errno(
                               kInternal, ENOENT,
                               "dnsmasq: not installed (no dnsmasq in /usr/sbin, /sbin, /usr/bin or /bin)")};
    dnsmasq_stop(state_dir, dirfd, scan);
    std::string werr;
    if (write_file_at(dirfd, state_dir, kDnsmasqConf, config, &werr, Sync::kReplaceOnly) != 0)
        return {"dnsmasq", Error::from_errno(kInternal, EIO, "dnsmasq: " + werr)};
    DaemonSetup setup = dnsmasq_setup(state_dir, dirfd, exe);
    // Ready when its pid file names it: dnsmasq writes it after binding
    // its sockets (a busy port or a bad file ends it before).
    setup.ready = [dirfd](pid_t pid) {
        std::string text;
        return read_file_at(dirfd, kDnsmasqReady, 64, &text) == 0 && text == std::to_string(pid) + "\n";
    };
    setup.ready_file = kDnsmasqReady;
    setup.ready_timeout_ms = kStartWaitMs;
    return {"dnsmasq", DaemonStart::begin(setup, scan), {}, [dirfd] {
                (void)remove_file_at(dirfd, kDnsmasqConf);
            }};
}

void dnsmasq_stop(const std::string &state_dir, int dirfd, const ProcessScan &scan)
{
    const std::string exe = find_program("dnsmasq");
    if (!exe.empty())
        (void)stop_daemon(dnsmasq_setup(state_dir, dirfd, exe), scan);
    remove_dir_file(dirfd, state_dir, state_dir + "/" + kDnsmasqPid);
    // dnsmasq, no longer root at exit, cannot remove it itself.
    remove_dir_file(dirfd, state_dir, state_dir + "/" + kDnsmasqReady);
}

} // namespace kvdlinux
