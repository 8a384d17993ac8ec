// kvd_linux.h: what ethcfg status and validate --host read through the
// library, so that the tool needs nothing of the backend but this header.
#include <nlohmann/json.hpp>

#include "api_session.h"
#include "dot1x_values.h"
#include "host_config.h"
#include "kvd_linux.h"
#include "status_model_json.h"
#include "status_read.h"
#include "value_check.h"
#include "value_status.h"
#include "vlan_members.h"

using namespace kvdlinux;
using namespace kvdlinux::api;

namespace {

// Copies a document whole into buf, or says how large a buf it needs.
int copy_document(const std::string &text, char *buf, int size, int *needed)
{
    const std::size_t want = text.size() + 1;
    if (needed != nullptr)
        *needed = static_cast<int>(std::min<std::size_t>(want, static_cast<std::size_t>(INT32_MAX)));
    if (buf == nullptr || size < 1 || want > static_cast<std::size_t>(size)) {
        if (buf != nullptr && size > 0)
            buf[0] = '\0';
        return 2;
    }
    copy_out(buf, size, text);
    return 0;
}

// One document about host_file for the caller's buffer: read(host_file)
// gives the document or the error whose line goes to err.
template <class Read>
int serve_document(const char *fn, const char *host_file, char *buf, int size, int *needed, char *err,
                   int err_size, Read read) noexcept
{
    try {
        if (host_file == nullptr) {
            put_error(err, err_size, std::string(fn) + ": no HOST.json path");
            return 1;
        }
        const Result<nlohmann::json> doc = read(std::string(host_file));
        if (!doc.ok()) {
            put_error(err, err_size, doc.error().message());
            return 1;
        }
        // Bytes that are not UTF-8 (an identity a client sent, a neighbour's
        // name) arrive as U+FFFD: the document stays JSON.
        return copy_document(doc->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), buf, size,
                             needed);
    } catch (...) {
        put_error(err, err_size, std::string(fn) + ": out of memory");
        return 1;
    }
}

} // namespace

extern "C" {

KVD_EXPORT int kvd_linux_status(const char *host_file, char *buf, int size, int *needed, char *err,
                                int err_size)
{
    return serve_document("kvd_linux_status", host_file, buf, size, needed, err, err_size,
                          [](const std::string &file) -> Result<nlohmann::json> {
                              auto host = kvdlinux::status::read_status(file);
                              if (!host.ok())
                                  return host.take_error();
                              return nlohmann::json(*host);
                          });
}

KVD_EXPORT int kvd_linux_check_host(const char *host_file, char *buf, int size, int *needed, char *err,
                                    int err_size)
{
    return serve_document("kvd_linux_check_host", host_file, buf, size, needed, err, err_size,
                          [](const std::string &file) -> Result<nlohmann::json> {
                              auto cfg = load_host_config(file);
                              if (!cfg.ok())
                                  return cfg.take_error();
                              // Validate runs where the apply would: a tunnel back to
                              // this host is refused as the apply refuses it.
                              if (const auto own = tunnel_remote_is_own(cfg->tunnels))
                                  return Error(kInternal, file + ": " + *own);
                              nlohmann::json bridges = nlohmann::json::object();
                              for (const auto &[number, name] : cfg->bridges)
                                  bridges[std::to_string(number)] = name;
                              return nlohmann::json{{"ports", cfg->ports},
                                                    {"bridges", bridges},
                                                    {"state_dir", cfg->state_dir},
                                                    {"proxy_upstreams", cfg->proxy_upstreams.size()}};
                          });
}

} // extern "C"

extern "C" {

KVD_EXPORT int kvd_linux_check_value(int kind, const char *text, int number, char *why, int why_size)
{
    try {
        int status = kOk;
        std::optional<kvdlinux::portaccess::Refusal> reason;
        const std::string_view value = text != nullptr ? std::string_view(text) : std::string_view();
        switch (kind) {
        case KVD_LINUX_CHECK_PORT_STATE: status = port_state_status(number); break;
        case KVD_LINUX_CHECK_VLAN_TYPE: status = vlan_type_status(number); break;
        case KVD_LINUX_CHECK_LLDP_INTERVAL: status = lldp_interval_status(number); break;
        case KVD_LINUX_CHECK_LLDP_HOLDTIME: status = lldp_holdtime_status(number); break;
        case KVD_LINUX_CHECK_VLAN_MEMBERS:
            status = text != nullptr ? members_status(text) : kBadArgument;
            break;
        case KVD_LINUX_CHECK_NAS_ID: status = text != nullptr ? nas_id_status(text) : kBadArgument; break;
        case KVD_LINUX_CHECK_SERVER_ADDRESS:
            reason = kvdlinux::portaccess::check_server_address(value);
            status = reason ? reason->status : kOk;
            break;
        case KVD_LINUX_CHECK_SECRET:
            // What the plug-in's buffer holds, less its terminator.
            reason = kvdlinux::portaccess::check_line_value(value, KVD_AAA_SECRET_LEN - 1);
            status = reason ? reason->status : kOk;
            break;
        case KVD_LINUX_CHECK_GUEST_VID:
            status = text != nullptr ? guest_vid_text_status(number, text) : kBadArgument;
            break;
        default: status = kBadArgument; break;
        }
        if (status != kOk)
            put_error(why, why_size, reason ? reason->text : std::string_view(status_text(status)));
        return status;
    } catch (...) {
        put_error(why, why_size, status_text(kInternal));
        return kInternal;
    }
}

} // extern "C"
