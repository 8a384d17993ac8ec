#include "config_file.h"

#include "input_error.h"
#include "json_input.h"

namespace ethcfg {

namespace {

bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

bool is_binary_config_path(const std::string &path)
{
    return ends_with(path, ".pb") || ends_with(path, ".binpb");
}

ConfigFile load_config(const std::string &path)
{
    ConfigFile cfg;
    cfg.path = path;
    const std::string bytes = read_file(path);
    if (is_binary_config_path(path)) {
        if (!cfg.msg.ParseFromString(bytes))
            throw InputError(path, "not a valid binary configuration");
        cfg.has_port_table = cfg.msg.eth_ports_size() > 0;
        return cfg;
    }
    const auto tree = parse_json_strict(path, bytes, cfg.msg);
    cfg.has_port_table = has_top_level_key(tree, "eth_ports");
    return cfg;
}

} // namespace ethcfg
