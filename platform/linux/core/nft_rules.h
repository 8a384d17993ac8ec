// The per-port DNS rule: an nftables table of the bridge family, one per
// state directory, whose input chain drops DNS (UDP and TCP port 53)
// arriving from each port with the DNS cache off. Applied through
// libnftables in one transaction; the text last applied is kept in
// STATE_DIR/nft.rules.
#ifndef KVD_LINUX_NFT_RULES_H
#define KVD_LINUX_NFT_RULES_H

#include <string>
#include <vector>

#include "error.h"

namespace kvdlinux {

inline constexpr const char *kNftApplied = "nft.rules";

// "ethcfg_" and 8 hex digits of a hash of the state directory's path.
std::string nft_table_name(const std::string &state_dir);

// The commands that replace the table with one dropping DNS from these
// ports; for no ports, the commands that remove it. An error when a
// port's name would not be one bare value inside nft's quotes.
Result<std::string> nft_ruleset(const std::string &state_dir, const std::vector<std::string> &blocked_ports);

// Runs nft commands; the error holds nft's first error line.
Error nft_run(const std::string &commands);

// Whether the table exists in the kernel.
bool nft_table_exists(const std::string &state_dir);

// Removes the table if it exists.
Error nft_remove(const std::string &state_dir);

} // namespace kvdlinux

#endif
