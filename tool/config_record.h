// The configuration record the agent hands the plug-in, built from CONFIG.
#ifndef ETHCFG_CONFIG_RECORD_H
#define ETHCFG_CONFIG_RECORD_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "config_file.h"
#include "eth_config.h"

namespace ethcfg {

// A ConfigRoot and the transaction's tunnel record, owning every string
// and the port table they point to. Not copyable: it points into itself.
class ConfigRecord {
public:
    // InputError naming the file when a table has more entries than the
    // record holds or a tunnel id does not fit its slot.
    static std::unique_ptr<ConfigRecord> build(const ConfigFile &cfg);

    ConfigRecord(const ConfigRecord &) = delete;
    ConfigRecord &operator=(const ConfigRecord &) = delete;

    ConfigRoot &root() { return *root_; }
    TunnelInfo &tunnels() { return tunnels_; }
    uint32_t is_gateway_ap() const { return is_gateway_ap_; }

private:
    ConfigRecord();
    char *text(const std::string &s);
    // A copy of s owned by the record when present, else null.
    char *opt_text(bool present, const std::string &s) { return present ? text(s) : nullptr; }
    void fill_aaa_profile(AaaProfile &dst, const schema::AaaProfile &src);
    void fill_profile(EthProfile &dst, const schema::EthProfile &src);

    std::unique_ptr<ConfigRoot> root_;
    std::vector<EthPort> ports_;
    std::deque<std::string> strings_; // stable addresses for the char * fields
    TunnelInfo tunnels_{};
    uint32_t is_gateway_ap_ = 0;
};

} // namespace ethcfg

#endif
