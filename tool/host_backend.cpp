/*
 * Drives the Linux platform library for one host file. HostBackend opens a handle in its
 * constructor, routes read, commit, notices, actions and stats through it, and closes it in its
 * destructor. The free functions instead call the library on the file path with no handle. Each
 * library call gets a kMessageLen-byte buffer for its error, and when the library leaves that
 * buffer empty the caller substitutes a line naming the host file.
 */
#include "host_backend.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "platform_read.h"

namespace ethcfg {

namespace {

constexpr int kMessageLen = 1024;
// What down lists: some lines per port at most.
constexpr std::size_t kDownListBytes = std::size_t{64} << 10;

std::string message(const std::array<char, kMessageLen> &buf)
{
    // Stops at the first NUL or after size - 1 bytes, so a buffer the library filled to the end
    // without a terminator still yields a bounded string.
    return std::string(buf.data(), strnlen(buf.data(), buf.size() - 1));
}

} // namespace

HostBackend::HostBackend(const LinuxLibrary &library, const std::string &host_file, int flags) : lib_(library)
{
    std::array<char, kMessageLen> err{};
    // A zero status with no handle counts as a failure too. Because the constructor throws, the
    // destructor does not run, so close is never called on a handle that was not opened.
    if (lib_.api().open(host_file.c_str(), flags, &handle_, err.data(), kMessageLen) != 0 ||
        handle_ == nullptr) {
        const std::string text = message(err);
        throw std::runtime_error(text.empty() ? host_file + ": cannot open the host" : text);
    }
}

HostBackend::~HostBackend() { lib_.api().close(handle_); }

kvdsim::ApState HostBackend::read()
{
    kvdsim::ApState st = read_state(api(), handle_);
    for (kvdsim::Port &p : st.ports) {
        const int on = lib_.api().lldp_port_enabled(handle_, p.name.c_str());
        // Only a return of exactly 1 marks LLDP on; 0 and any error code both read as off.
        p.lldp = on == 1 ? 1 : 0;
    }
    return st;
}

bool HostBackend::commit(std::string *error)
{
    std::array<char, kMessageLen> err{};
    if (lib_.api().commit(handle_, err.data(), kMessageLen) == 0)
        return true;
    *error = message(err);
    if (error->empty())
        *error = "the commit failed";
    return false;
}

// Every line of an indexed list of the library (notices, actions).
template <class Read>
std::vector<std::string> read_lines(Read read)
{
    std::vector<std::string> out;
    std::array<char, kMessageLen> buf{};
    // Bounded: a library that never says "out of range" cannot loop us.
    for (int i = 0; i < 10000; ++i) {
        // Cleared before each call so text the library leaves unterminated cannot run into the
        // previous line.
        buf.fill('\0');
        // The first nonzero status ends the list, so a failure at index 0 gives an empty list.
        if (read(i, buf.data(), kMessageLen) != 0)
            break;
        out.push_back(message(buf));
    }
    return out;
}

std::vector<std::string> HostBackend::notices() const
{
    return read_lines(
        [this](int i, char *buf, int size) { return lib_.api().notice(handle_, i, buf, size); });
}

std::vector<std::string> HostBackend::actions() const
{
    return read_lines(
        [this](int i, char *buf, int size) { return lib_.api().action(handle_, i, buf, size); });
}

std::string preflight_host(const LinuxLibrary &library, const std::string &host_file)
{
    std::array<char, kMessageLen> err{};
    if (library.api().preflight(host_file.c_str(), err.data(), kMessageLen) == 0)
        return {};
    const std::string text = message(err);
    return text.empty() ? host_file + ": the host cannot be changed from here" : text;
}

namespace {

// The lines of a list the library filled, each ended by a newline.
std::vector<std::string> listed_lines(const std::vector<char> &listed)
{
    const std::string text(listed.data(), strnlen(listed.data(), listed.size() - 1));
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string::npos ? text.size() : nl;
        // Empty lines are dropped and a last line without a newline is kept: "a\n\nb" gives "a"
        // and "b".
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

DownOutcome down_host(const LinuxLibrary &library, const std::string &host_file)
{
    std::array<char, kMessageLen> err{};
    std::vector<char> listed(kDownListBytes, '\0');
    DownOutcome out;
    out.ok = library.api().down_actions(host_file.c_str(), listed.data(), static_cast<int>(listed.size()),
                                        err.data(), kMessageLen) == 0;
    if (!out.ok) {
        out.error = message(err);
        if (out.error.empty())
            out.error = host_file + ": cannot stop the host's daemons";
    }
    // Parsed even on failure, so whatever the library listed before failing is still reported.
    out.actions = listed_lines(listed);
    return out;
}

LockOutcome lock_host(const LinuxLibrary &library, const std::string &host_file, bool all)
{
    std::array<char, kMessageLen> err{};
    std::vector<char> listed(kDownListBytes, '\0');
    LockOutcome out;
    out.status = library.api().lock(host_file.c_str(), all ? KVD_LINUX_LOCK_ALL : 0, listed.data(),
                                    static_cast<int>(listed.size()), err.data(), kMessageLen);
    if (out.status != 0) {
        out.error = message(err);
        if (out.error.empty())
            out.error = host_file + ": cannot lock the host's ports";
    }
    out.actions = listed_lines(listed);
    return out;
}

std::string library_document(const std::string &host_file, DocumentCall call)
{
    std::array<char, kMessageLen> err{};
    int needed = 0;
    // A first guess that fits most hosts; a larger one when told to.
    std::vector<char> buf(std::size_t{64} << 10, '\0');
    for (int tries = 0; tries < 3; ++tries) {
        const int rc = call(host_file.c_str(), buf.data(), static_cast<int>(buf.size()), &needed, err.data(),
                            kMessageLen);
        if (rc == 0)
            return std::string(buf.data(), strnlen(buf.data(), buf.size()));
        // Status 2 with a positive needed asks for a bigger buffer. A 64 KiB first try answered
        // with needed = 100000 is retried with 100000 bytes. Any other failure throws, as do three
        // growth requests in a row.
        if (rc != 2 || needed <= 0) {
            const std::string text = message(err);
            throw std::runtime_error(text.empty() ? host_file + ": cannot be read" : text);
        }
        buf.assign(static_cast<std::size_t>(needed), '\0');
    }
    throw std::runtime_error(host_file + ": the library's answer keeps growing");
}

KvdLinuxStats HostBackend::stats() const
{
    // The status of the call is not checked; s is value-initialized, so fields the library does
    // not set read as zero.
    KvdLinuxStats s{};
    (void)lib_.api().stats(handle_, &s);
    return s;
}

} // namespace ethcfg
