/*
 * The fuzzer's input: one apply situation (a simulated access point, a
 * configuration record with its tunnel slots, the transaction's words and
 * at most one failing platform call) decoded from a byte string, and the
 * encoder that turns a situation back into bytes for seed inputs.
 *
 * The byte format is read front to back; a missing byte reads as 0, so
 * every byte string is a valid input. See README.md beside this file.
 */
#ifndef ETH_FUZZ_INPUT_H
#define ETH_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eth_cmd.h"
#include "kvd_sim.h"

namespace ethfuzz {

// Configuration strings are at most this long.
inline constexpr std::size_t kMaxText = 400;
// Platform ports and port-table entries.
inline constexpr int kMaxPorts = 8;
inline constexpr int kMaxPortEntries = 12;

// A ConfigRoot that owns its port table and every string it points to.
class OwnedConfig {
public:
    OwnedConfig();
    OwnedConfig(const OwnedConfig &) = delete;
    OwnedConfig &operator=(const OwnedConfig &) = delete;

    ConfigRoot &root() { return *root_; }
    const ConfigRoot &root() const { return *root_; }

    // A stable copy for the record's char * fields; null stays null.
    char *text(const std::optional<std::string> &s);
    // Sets the port table to n entries (null pointer for 0).
    std::vector<EthPort> &ports(std::size_t n);

private:
    std::unique_ptr<ConfigRoot> root_;
    std::vector<EthPort> ports_;
    // Each string in a heap block of its exact size, so a read past its
    // terminator is an AddressSanitizer report.
    std::vector<std::unique_ptr<char[]>> strings_;
};

struct FuzzCase {
    kvdsim::ApState state;
    std::optional<kvdsim::Fault> fault;

    OwnedConfig cfg;
    TunnelInfo tunnels{};
    bool no_tunnel_info = false; // XactInfo.tunnel_info null
    bool null_handle = false;    // XactInfo.kvd_handle null
    uint32_t data_type = 0;
    uint32_t is_gateway_ap = 0;
    uint32_t changed_before = 0; // XactInfo.changed when the call starts (0 or 1)
    uint32_t restart_flags_before = 0;
};

// Every byte string decodes to a case.
std::unique_ptr<FuzzCase> decode(const uint8_t *data, std::size_t size);

// The bytes that decode to the same case. Configuration strings longer than
// kMaxText, more than kMaxPorts ports or kMaxPortEntries port-table entries,
// and presence flags other than 0 and 1 cannot be written: false, with the
// reason in *why.
bool encode(const FuzzCase &c, std::vector<uint8_t> *out, std::string *why);

// Field-by-field comparison of two configuration records (strings by
// content, null apart from empty); the first difference in *why.
bool same_config(const ConfigRoot &a, const ConfigRoot &b, std::string *why);

// A readable account of a case, for reports.
std::string describe(const FuzzCase &c);

} // namespace ethfuzz

#endif
