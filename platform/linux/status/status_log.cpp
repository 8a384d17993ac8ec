#include "status_log.h"

#include <fstream>
#include <sstream>

namespace kvdlinux::status {

namespace {

constexpr std::size_t kLogTail = 1 << 20;

} // namespace

std::string log_tail(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(size > static_cast<std::streamoff>(kLogTail) ? size - static_cast<std::streamoff>(kLogTail) : 0);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace kvdlinux::status
