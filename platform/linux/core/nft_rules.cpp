/*
 * Builds nftables command text and runs it through libnftables. nft_ruleset checks each port name,
 * then writes a create-then-delete pair for a bridge-family table named from a hash of the state
 * directory. When ports are given, it adds that table with an input chain that drops TCP and UDP
 * port 53 from each port. nft_run, nft_table_exists and nft_remove each make a fresh Context,
 * which buffers nft's output and errors, so a failure returns only nft's first error line.
 */
#include "nft_rules.h"

#include <cstdint>
#include <cstdio>

#include <nftables/libnftables.h>

#include "daemon_text.h"

namespace kvdlinux {

namespace {

class Context {
public:
    // Buffering both streams keeps nft from printing; run reads the error text back from the
    // buffer.
    Context() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT))
    {
        if (ctx_ != nullptr) {
            (void)nft_ctx_buffer_output(ctx_);
            (void)nft_ctx_buffer_error(ctx_);
        }
    }
    ~Context()
    {
        if (ctx_ != nullptr)
            nft_ctx_free(ctx_);
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    // The first line of nft's error text on failure.
    Error run(const std::string &commands)
    {
        // A failed context creation makes every run fail, so nft_table_exists then reports the
        // table as absent.
        if (ctx_ == nullptr)
            return Error(kInternal, "nftables: cannot create a libnftables context");
        if (nft_run_cmd_from_buffer(ctx_, commands.c_str()) == 0)
            return Error();
        std::string text = nft_ctx_get_error_buffer(ctx_);
        const std::size_t nl = text.find('\n');
        // nft's error text can span several lines; only the text before the first newline is kept.
        return Error(kInternal, "nftables: " + (nl == std::string::npos ? text : text.substr(0, nl)));
    }

private:
    nft_ctx *ctx_;
};

// The state directory in an nft comment: no quotes, backslashes or
// control characters.
std::string comment_text(const std::string &state_dir)
{
    std::string out = "ethcfg Linux backend, state directory ";
    for (const char c : state_dir)
        out += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    // The cut to 120 characters includes the fixed prefix; a shorter string is returned whole.
    return out.substr(0, 120);
}

} // namespace

std::string nft_table_name(const std::string &state_dir)
{
    // 32-bit FNV-1a: the same path always gives the same name, while two different paths may
    // collide.
    std::uint32_t h = 2166136261u; // FNV-1a
    for (const char c : state_dir) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    char buf[24];
    (void)std::snprintf(buf, sizeof buf, "ethcfg_%08x", static_cast<unsigned>(h));
    return buf;
}

Result<std::string> nft_ruleset(const std::string &state_dir, const std::vector<std::string> &blocked_ports)
{
    std::string why;
    for (const std::string &port : blocked_ports) {
        if (!bare_daemon_value(port, &why))
            return Error(kInternal,
                         std::string("nftables: port name \"").append(port).append("\": ").append(why));
    }
    const std::string table = "bridge " + nft_table_name(state_dir);
    // Creating before deleting makes the delete valid whether or not the
    // table exists; the batch is one transaction.
    std::string out = "table " + table + "\ndelete table " + table + "\n";
    // With no ports, only the create-then-delete pair remains, which removes the table.
    if (blocked_ports.empty())
        return out;
    out += "table " + table + " {\n";
    out += "\tcomment \"" + comment_text(state_dir) + "\"\n";
    out += "\tchain input {\n";
    out += "\t\ttype filter hook input priority filter; policy accept;\n";
    for (const std::string &port : blocked_ports)
        out += "\t\tiifname \"" + port + "\" meta l4proto { tcp, udp } th dport 53 drop\n";
    out += "\t}\n}\n";
    return out;
}

Error nft_run(const std::string &commands)
{
    Context ctx;
    return ctx.run(commands);
}

bool nft_table_exists(const std::string &state_dir)
{
    Context ctx;
    // Listing succeeds only when the table exists; any failure of the command counts as absent.
    return ctx.run("list table bridge " + nft_table_name(state_dir)).ok();
}

Error nft_remove(const std::string &state_dir)
{
    // No ports: nothing in the ruleset can be refused.
    return nft_run(*nft_ruleset(state_dir, {}));
}

} // namespace kvdlinux
