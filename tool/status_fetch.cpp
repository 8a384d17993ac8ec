/*
 * Gets the host's status as JSON text from the Linux library and parses it into a
 * kvdlinux::status::Host. Any JSON parse or conversion error becomes a runtime_error that names
 * the host file.
 */
#include "status_fetch.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "host_backend.h"
#include "status_model_json.h"

namespace ethcfg::status {

kvdlinux::status::Host fetch_status(const LinuxLibrary &library, const std::string &host_file)
{
    const std::string text = library_document(host_file, library.api().status);
    try {
        return nlohmann::json::parse(text).get<kvdlinux::status::Host>();
    } catch (const nlohmann::json::exception &e) {
        throw std::runtime_error(host_file + ": the Linux library's status is not readable: " + e.what());
    }
}

} // namespace ethcfg::status
