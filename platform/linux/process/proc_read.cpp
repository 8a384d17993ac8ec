#include "proc_read.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "private_file.h"
#include "process.h"

namespace kvdlinux {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

int signal_pidfd(int fd, int sig)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0U));
}

std::string exe_of(pid_t pid)
{
    char link[64];
    (void)std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return {};
    std::string exe(target, static_cast<std::size_t>(n));
    // An upgraded (replaced) binary still runs; its old path is what counts.
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return exe;
}

// Whether pid runs the program at path (as this process sees it). The link
// text alone is not enough: a process started in another mount namespace
// (ip netns exec) under a root that is not a mount of its own (a chroot)
// reads back with the path from that namespace's real root, so the
// executable's file identity decides.
std::optional<std::pair<dev_t, ino_t>> file_id(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

bool runs_program(pid_t pid, const std::string &path)
{
    const std::string exe = exe_of(pid);
    if (exe.empty())
        return false;
    if (exe == path)
        return true;
    if (exe.size() <= path.size() || !exe.ends_with(path))
        return false;
    const auto running = file_id("/proc/" + std::to_string(pid) + "/exe");
    return running && running == file_id(path);
}

std::string resolved(const std::string &path)
{
    char real[4096];
    return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

namespace {

// Fields of /proc/PID/stat after the command name (which may hold spaces
// and parentheses): fields[0] is field 3 (state).
std::vector<std::string> stat_fields(pid_t pid)
{
    std::string text;
    if (read_small_file("/proc/" + std::to_string(pid) + "/stat", 4096, &text) != 0)
        return {};
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream in(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; fields.size() < 20 && in >> f;)
        fields.push_back(f);
    return fields;
}

} // namespace

pid_t parent_of(pid_t pid)
{
    const auto f = stat_fields(pid);
    return f.size() >= 2 ? static_cast<pid_t>(std::strtol(f[1].c_str(), nullptr, 10)) : 0;
}

std::vector<std::string> cmdline_of(pid_t pid)
{
    std::string text;
    // /proc files report size 0; read_small_file reads to the end anyway.
    if (read_small_file("/proc/" + std::to_string(pid) + "/cmdline", 1 << 16, &text) != 0)
        return {};
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nul = text.find('\0', start);
        const std::size_t end = nul == std::string::npos ? text.size() : nul;
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

ino_t netns_of(const std::string &proc_dir)
{
    struct stat st {};
    return ::stat((proc_dir + "/ns/net").c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<pid_t> all_pids()
{
    std::vector<pid_t> pids;
    DIR *d = ::opendir("/proc");
    if (d == nullptr)
        return pids;
    while (const dirent *e = ::readdir(d)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && pid > 1)
            pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return pids;
}

// Inodes of the listening Unix sockets bound at path in our namespace.
std::set<unsigned long long> listening_socket_inodes(const std::string &path)
{
    std::set<unsigned long long> inodes;
    std::string table;
    if (read_small_file("/proc/self/net/unix", 16 << 20, &table) != 0)
        return inodes;
    std::istringstream in(table);
    std::string line;
    std::getline(in, line); // header
    // Num RefCount Protocol Flags Type St Inode Path
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::vector<std::string> fields;
        for (std::string f; fields.size() < 8 && row >> f;)
            fields.push_back(f);
        // Flags 00010000 (__SO_ACCEPTCON): a listening socket.
        if (fields.size() == 8 && fields[7] == path && fields[3] == "00010000")
            inodes.insert(std::strtoull(fields[6].c_str(), nullptr, 10));
    }
    return inodes;
}

unsigned long long process_start_time(pid_t pid)
{
    const auto f = stat_fields(pid);
    // fields[0] is field 3 (state), so the start time (field 22) is [19].
    if (f.size() < 20 || f[0] == "Z" || f[0] == "X")
        return 0;
    return std::strtoull(f[19].c_str(), nullptr, 10);
}

} // namespace kvdlinux
