// The exported entry points' side: what a KvdHandle points to, the one open
// host of the process, and the lock every call takes.
#ifndef KVD_LINUX_API_SESSION_H
#define KVD_LINUX_API_SESSION_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "copy_out.h"
#include "host.h"
#include "status_codes.h"

// The entry points of kvd.h and kvd_linux.h; everything else stays hidden.
#define KVD_EXPORT __attribute__((visibility("default")))

struct KvdSession {
    static constexpr std::uint64_t kLive = 0x6b76642d6c6e7831ULL; // "kvd-lnx1"
    std::uint64_t tag = kLive;
    std::unique_ptr<kvdlinux::Host> host;
};

namespace kvdlinux::api {

std::mutex &lock();
// The open session, or null. Call with the lock held.
KvdSession *current();
void set_current(KvdSession *s);

// The host a handle names (the open one, compared by address before any
// read through it), or null.
inline Host *host_of(KvdHandle h)
{
    KvdSession *s = current();
    if (h == nullptr || h != s || s->tag != KvdSession::kLive)
        return nullptr;
    return s->host.get();
}

// A kvd.h call starts the transaction when it is the first since the open
// or the last commit: the kernel is read again. When that read fails, a
// call that returns a status returns it; an is* read returns `refused`.
inline int begin(Host &host, int refused)
{
    const int rc = host.begin_transaction();
    return rc == kOk || refused < 0 ? rc : refused;
}

// Runs body(host) under the lock for a handle, at the start of a
// transaction; `refused` for a handle that names no open host. Never
// throws.
template <class Body>
int with_host(KvdHandle h, int refused, Body &&body) noexcept
{
    try {
        const std::lock_guard<std::mutex> guard(lock());
        Host *host = host_of(h);
        if (host == nullptr)
            return refused;
        if (const int rc = begin(*host, refused); rc != kOk)
            return rc;
        return body(*host);
    } catch (...) {
        return kInternal;
    }
}

// The same for kvd_linux.h's reports (notices, statistics), which read the
// host as it is and start no transaction.
template <class Body>
int with_host_as_is(KvdHandle h, int refused, Body &&body) noexcept
{
    try {
        const std::lock_guard<std::mutex> guard(lock());
        Host *host = host_of(h);
        if (host == nullptr)
            return refused;
        return body(*host);
    } catch (...) {
        return kInternal;
    }
}

// The same for the calls without a handle: the open host.
template <class Body>
int with_open_host(int refused, Body &&body) noexcept
{
    try {
        const std::lock_guard<std::mutex> guard(lock());
        KvdSession *s = current();
        if (s == nullptr)
            return refused;
        if (const int rc = begin(*s->host, refused); rc != kOk)
            return rc;
        return body(*s->host);
    } catch (...) {
        return kInternal;
    }
}

// A per-port set's status, noted on the host: a port with a refused set
// stays closed at the transaction's commit.
inline int noted(Host &host, int index, int rc)
{
    if (rc != kOk && rc != kReadOnly)
        host.port_failed(index);
    return rc;
}

// A per-port set refused for its value before the host was asked: the
// refusal is noted on the port all the same.
inline int refused_on(KvdHandle h, const char *ifname, int status)
{
    return with_host(h, status, [&](Host &host) {
        const int i = host.port_index(ifname);
        if (i >= 0)
            host.port_failed(i);
        return status;
    });
}

using platform_common::copy_out;

// Copies text into err (when given and err_size > 0).
inline void put_error(char *err, int err_size, std::string_view text)
{
    if (err != nullptr && err_size > 0)
        copy_out(err, err_size, text);
}

// Copies lines into buf, each ended by a newline; whole lines only, so a
// list longer than size is cut at a line. Nothing when buf is null.
inline void copy_lines(char *buf, int size, const std::vector<std::string> &lines)
{
    if (buf == nullptr || size <= 0)
        return;
    std::string text;
    for (const std::string &line : lines) {
        if (text.size() + line.size() + 1 >= static_cast<std::size_t>(size))
            break;
        text += line + "\n";
    }
    copy_out(buf, size, text);
}

} // namespace kvdlinux::api

#endif
