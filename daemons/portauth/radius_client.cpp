/*
 * Sends one MAC-bypass Access-Request through radcli, which is opened with dlopen on the first
 * request and bound symbol by symbol into a table of function pointers. Each request builds a
 * fresh handle configured from the port's settings, fills in the attribute list, sends it and maps
 * radcli's result code to accept, reject or no answer. Handles and attribute lists are owned by
 * smart pointers whose deleters call back into the same loaded library, so every return path frees
 * them.
 */
#include "radius_client.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <radcli/radcli.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

namespace portauth {

namespace {

constexpr const char *kDictionary = "/etc/radcli/dictionary";
// Sent as the Service-Type value; the header names it Call-Check.
constexpr uint32_t kCallCheck = 10;

// radcli is loaded at the first MAC-bypass request, not with the program:
// it brings GnuTLS, whose libraries' start-up costs about 2 MB of memory in
// a process that most hosts (no MAC-bypass port) never use it in. The
// authorizer's guard, forked at the start, never maps it.
struct Radcli {
    // Each pointer's type is taken from radcli's own declaration, so a call with the wrong
    // arguments fails to compile.
    decltype(&::rc_new) new_handle = nullptr;
    decltype(&::rc_config_init) config_init = nullptr;
    decltype(&::rc_add_config) add_config = nullptr;
    decltype(&::rc_apply_config) apply_config = nullptr;
    decltype(&::rc_read_dictionary) read_dictionary = nullptr;
    decltype(&::rc_destroy) destroy = nullptr;
    decltype(&::rc_avpair_add) avpair_add = nullptr;
    decltype(&::rc_avpair_free) avpair_free = nullptr;
    decltype(&::rc_avpair_get) avpair_get = nullptr;
    decltype(&::rc_avpair_get_uint32) avpair_get_uint32 = nullptr;
    decltype(&::rc_aaa) aaa = nullptr;
};

template <typename F>
bool bind_symbol(void *lib, const char *name, F &fn)
{
    // dlsym's object pointer to a function pointer: POSIX guarantees it.
    fn = reinterpret_cast<F>(::dlsym(lib, name));
    return fn != nullptr;
}

std::optional<Radcli> load_radcli()
{
    // Kept loaded for the life of the process.
    void *lib = ::dlopen(RADCLI_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        return std::nullopt;
    Radcli r;
    // A single missing symbol rejects the whole library; nothing is partly usable.
    const bool ok =
        bind_symbol(lib, "rc_new", r.new_handle) && bind_symbol(lib, "rc_config_init", r.config_init) &&
        bind_symbol(lib, "rc_add_config", r.add_config) &&
        bind_symbol(lib, "rc_apply_config", r.apply_config) &&
        bind_symbol(lib, "rc_read_dictionary", r.read_dictionary) &&
        bind_symbol(lib, "rc_destroy", r.destroy) && bind_symbol(lib, "rc_avpair_add", r.avpair_add) &&
        bind_symbol(lib, "rc_avpair_free", r.avpair_free) &&
        bind_symbol(lib, "rc_avpair_get", r.avpair_get) &&
        bind_symbol(lib, "rc_avpair_get_uint32", r.avpair_get_uint32) && bind_symbol(lib, "rc_aaa", r.aaa);
    if (!ok)
        return std::nullopt;
    return r;
}

// The library, loaded once by whichever request comes first; null when it
// cannot be loaded (every request then goes unanswered: the MAC stays out).
const Radcli *radcli()
{
    // A function-local static is initialized once, so a failed load is remembered and never
    // retried.
    static const std::optional<Radcli> lib = load_radcli();
    return lib ? &*lib : nullptr;
}

struct HandleFree {
    // Only reached for handles made after radcli() succeeded, so the pointer is not null here.
    void operator()(rc_handle *h) const { radcli()->destroy(h); }
};
struct PairsFree {
    void operator()(VALUE_PAIR *p) const { radcli()->avpair_free(p); }
};

std::unique_ptr<rc_handle, HandleFree>
make_handle(const Radcli &rc, const kvdlinux::portaccess::MabSettings &s, std::string &error)
{
    std::unique_ptr<rc_handle, HandleFree> rh(rc.new_handle());
    // On either failure rh goes out of scope and its deleter destroys the new handle.
    if (!rh || rc.config_init(rh.get()) == nullptr) {
        error = "radcli: cannot make a handle";
        return nullptr;
    }
    // The servers with their secrets, in order ("host:port:secret", IPv6
    // in brackets); radcli splits the list at spaces, tabs and commas,
    // which the writer therefore refuses in a MAC-bypass secret.
    std::string servers;
    for (const kvdlinux::portaccess::MabServer &m : s.servers) {
        const bool v6 = m.addr.find(':') != std::string::npos;
        servers += (servers.empty() ? "" : ",") + (v6 ? "[" + m.addr + "]" : m.addr) + ":" +
                   std::to_string(m.port) + ":" + m.secret;
    }
    bool ok = rc.add_config(rh.get(), "authserver", servers.c_str(), "eth-portauth", 0) == 0 &&
              rc.add_config(rh.get(), "dictionary", kDictionary, "eth-portauth", 0) == 0 &&
              rc.add_config(rh.get(), "radius_timeout", "2", "eth-portauth", 0) == 0 &&
              rc.add_config(rh.get(), "radius_retries", "2", "eth-portauth", 0) == 0 &&
              rc.add_config(rh.get(), "radius_deadtime", "0", "eth-portauth", 0) == 0;
    // nas_ip is also the local address requests are sent from.
    if (ok && !s.nas_ip.empty())
        ok = rc.add_config(rh.get(), "bindaddr", s.nas_ip.c_str(), "eth-portauth", 0) == 0;
    if (!ok || rc.apply_config(rh.get()) != 0 || rc.read_dictionary(rh.get(), kDictionary) != 0) {
        error = "radcli: cannot configure the request";
        return nullptr;
    }
    return rh;
}

} // namespace

std::string mab_user_name(const kvdlinux::portaccess::Mac &mac)
{
    // Twelve hex digits plus the terminator; 02:00:00:aa:bb:cc gives "020000aabbcc".
    char buf[13];
    (void)std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                        mac[5]);
    return buf;
}

MabAnswer ask_mab(const kvdlinux::portaccess::MabSettings &s, const kvdlinux::portaccess::Mac &mac)
{
    MabAnswer answer;
    const Radcli *lib = radcli();
    if (lib == nullptr) {
        answer.error = std::string("radcli: cannot load ") + RADCLI_SONAME;
        return answer;
    }
    const Radcli &rc = *lib;
    auto rh = make_handle(rc, s, answer.error);
    if (!rh)
        return answer;
    const std::string name = mab_user_name(mac);
    // Seventeen characters ("02-00-00-AA-BB-CC") plus the terminator.
    char station[18];
    (void)std::snprintf(station, sizeof station, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                        mac[3], mac[4], mac[5]);
    VALUE_PAIR *send = nullptr;
    bool ok = rc.avpair_add(rh.get(), &send, PW_USER_NAME, name.c_str(), -1, 0) != nullptr &&
              rc.avpair_add(rh.get(), &send, PW_USER_PASSWORD, name.c_str(), -1, 0) != nullptr &&
              rc.avpair_add(rh.get(), &send, PW_SERVICE_TYPE, &kCallCheck, -1, 0) != nullptr &&
              rc.avpair_add(rh.get(), &send, PW_CALLING_STATION_ID, station, -1, 0) != nullptr;
    if (ok && !s.nas_identifier.empty())
        ok = rc.avpair_add(rh.get(), &send, PW_NAS_IDENTIFIER, s.nas_identifier.c_str(), -1, 0) != nullptr;
    in_addr v4{};
    // NAS-IP-Address is sent only when nas_ip parses as IPv4; any other nas_ip is still used as
    // the bind address but adds no attribute here.
    if (ok && !s.nas_ip.empty() && inet_pton(AF_INET, s.nas_ip.c_str(), &v4) == 1) {
        // The address is handed to radcli as an integer, so it is turned from network into host
        // byte order first.
        const uint32_t host_order = ntohl(v4.s_addr);
        ok = rc.avpair_add(rh.get(), &send, PW_NAS_IP_ADDRESS, &host_order, -1, 0) != nullptr;
    }
    // Owns the list even when an add failed part way, so a partial list is freed on the error
    // return.
    std::unique_ptr<VALUE_PAIR, PairsFree> sent(send);
    if (!ok) {
        answer.error = "radcli: cannot build the request";
        return answer;
    }
    VALUE_PAIR *received = nullptr;
    char msg[PW_MAX_MSG_SIZE] = {};
    const int sent_rc = rc.aaa(rh.get(), 0, send, &received, msg, 0, PW_ACCESS_REQUEST);
    // The reply list is freed whatever the result; a null list calls no deleter.
    std::unique_ptr<VALUE_PAIR, PairsFree> got(received);
    if (sent_rc == OK_RC) {
        answer.kind = MabAnswer::kAccept;
        if (VALUE_PAIR *vp = rc.avpair_get(received, PW_SESSION_TIMEOUT, 0)) {
            uint32_t seconds = 0;
            // A Session-Timeout that cannot be read as an integer leaves 0, meaning none was
            // given.
            if (rc.avpair_get_uint32(vp, &seconds) == 0)
                answer.session_timeout = static_cast<int>(seconds);
        }
    } else if (sent_rc == REJECT_RC) {
        answer.kind = MabAnswer::kReject;
    } else {
        // kind stays kNoAnswer here; only a timeout gets its own message.
        answer.error = sent_rc == TIMEOUT_RC ? "no RADIUS server answers" : "RADIUS request failed";
    }
    return answer;
}

} // namespace portauth
