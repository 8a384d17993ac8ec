// Reading CONFIG: JSON, or the binary Protocol Buffers encoding for files
// named *.pb or *.binpb.
#ifndef ETHCFG_CONFIG_FILE_H
#define ETHCFG_CONFIG_FILE_H

#include <string>

#include "config_schema.pb.h"

namespace ethcfg {

struct ConfigFile {
    std::string path;
    schema::EthConfig msg;
    // The port table is there (an "eth_ports" key, even []). The binary
    // encoding cannot carry an empty table, so there it means "has entries".
    bool has_port_table = false;
};

bool is_binary_config_path(const std::string &path);

// InputError when the file is unreadable or does not fit the schema.
ConfigFile load_config(const std::string &path);

} // namespace ethcfg

#endif
