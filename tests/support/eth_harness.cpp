// Test support: configuration builder, apply through the plug-in's entry,
// and views of the log and the platform calls.
#include "eth_harness.h"

#include <stdexcept>

namespace ethtest {

// ---- configuration builder -------------------------------------------------

ConfigBuilder::ConfigBuilder() : root_(std::make_unique<ConfigRoot>()) {}

// Throws out_of_range for an index outside the table. Earlier entries still at 0 become 1 without
// an id, because an entry with 0 ends the table. An entry already in use keeps its flags, so
// calling this again on a skip entry only replaces its id.
EthProfile &ConfigBuilder::profile(int table_index, int id)
{
    if (table_index < 0 || table_index >= ETH_PROFILE_MAX)
        throw std::out_of_range("profile table index " + std::to_string(table_index));
    ConfigRoot &r = *root_;
    // Entries before it must not end the table.
    for (int i = 0; i < table_index; ++i)
        if (r.eth_profiles[i].entry_flags == 0)
            r.eth_profiles[i].entry_flags = 1;
    EthProfile &p = r.eth_profiles[table_index];
    if (p.entry_flags == 0)
        p.entry_flags = 1;
    p.has_id = 1;
    p.id = id;
    return p;
}

void ConfigBuilder::end_profiles_at(int table_index)
{
    if (table_index < 0 || table_index >= ETH_PROFILE_MAX)
        throw std::out_of_range("profile table index " + std::to_string(table_index));
    // Entries after this one keep their contents, but readers that stop at flags 0 never reach
    // them.
    root_->eth_profiles[table_index].entry_flags = 0;
}

EthPort &ConfigBuilder::port(int index)
{
    if (index < 0)
        throw std::out_of_range("port table index " + std::to_string(index));
    // The table only grows, filling new positions with default entries up to the index.
    if (static_cast<std::size_t>(index) >= ports_.size())
        ports_.resize(static_cast<std::size_t>(index) + 1, EthPort{});
    // The vector may have moved: the record always points at its storage.
    root_->has_eth_ports = 1;
    // The pointer is reset on every call because resize may move the storage. A reference returned
    // earlier is no longer valid after a call that grows the table.
    root_->eth_ports = ports_.data();
    root_->eth_ports_count = static_cast<uint32_t>(ports_.size());
    return ports_[static_cast<std::size_t>(index)];
}

// The profile id is set on every call, whether or not the entry is new.
EthPort &ConfigBuilder::port(int index, int profile_id)
{
    EthPort &p = port(index);
    p.has_profile_id = 1;
    p.profile_id = profile_id;
    return p;
}

void ConfigBuilder::no_port_table()
{
    // References from earlier port() calls point at cleared storage after this.
    ports_.clear();
    root_->has_eth_ports = 0;
    root_->eth_ports_count = 0;
    root_->eth_ports = nullptr;
}

AaaProfile &ConfigBuilder::aaa(int index, std::string_view profile_id)
{
    if (index < 0 || index >= ETH_AAA_PROFILE_MAX)
        throw std::out_of_range("AAA profile index " + std::to_string(index));
    AaaProfile &a = root_->aaa_profiles[index];
    // The id is copied into the builder, so the caller's view does not need to outlive this call.
    a.profile_id = str(profile_id);
    return a;
}

LldpSettings &ConfigBuilder::lldp()
{
    root_->has_lldp = 1;
    return root_->lldp;
}

// A deque keeps existing strings in place when a new one is added, so every pointer handed out
// stays valid for the builder's life; a growing vector could move them.
char *ConfigBuilder::str(std::string_view text) { return strings_.emplace_back(text).data(); }

// ---- apply -------------------------------------------------------------------

const agent::Plugin &plugin()
{
    // Both are static, so the load happens once and the loader's message is kept. A failed load is
    // not retried; every later call throws again with the same reason.
    static std::string error;
    static const std::unique_ptr<agent::Plugin> loaded = agent::Plugin::open(ETH_PLUGIN_PATH, &error);
    if (!loaded)
        // Fails the test that asked, with the loader's reason.
        throw std::runtime_error("the plug-in under test did not load: " + error);
    return *loaded;
}

ApplyResult Apply::run() const
{
    const agent::Plugin &p = plugin();

    XactInfo xact{};
    // null_handle passes a null platform handle to the plug-in.
    xact.kvd_handle = null_handle ? nullptr : sim.handle();
    xact.cfg_root = &cfg.root();
    xact.restart_flags = 0;
    xact.changed = 0;
    xact.tunnel_info = tunnels;
    xact.is_gateway_ap = is_gateway_ap;
    EthCmd cmd{data_type, &xact};

    // The order matters: bind the simulator, install the sink, then clear the trace, so the log
    // and call list hold only this call's output. The guards are undone in reverse order after the
    // results are copied.
    kvdsim::ThreadBinding bind(sim);
    agent::CaptureSink sink(agent::Level::Debug);
    agent::ScopedSink scoped(sink);
    sim.clear_trace();

    ApplyResult r;
    r.status = p.call(&cmd);
    r.changed = xact.changed;
    r.restart_flags = xact.restart_flags;
    r.log = sink.lines();
    r.calls = sim.trace();
    return r;
}

// ---- views -------------------------------------------------------------------

std::string mask(const agent::LogLine &line)
{
    static constexpr char letters[] = {'D', 'I', 'W', 'E'};
    const auto lv = static_cast<std::size_t>(line.level);
    // Level values 0 to 3 map to D, I, W and E; any other value prints '?'.
    std::string out(1, lv < sizeof letters ? letters[lv] : '?');
    out += ' ';

    std::string text = line.text;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // The source line follows the operation name, which has no colon.
    const std::size_t colon = text.find(':');
    // Only the first colon is looked at. Digits right after it become a single '#', so "op:123
    // Error" becomes "op:# Error"; a colon not followed by digits leaves the text unchanged.
    if (colon != std::string::npos) {
        std::size_t end = colon + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        if (end > colon + 1)
            text.replace(colon + 1, end - colon - 1, "#");
    }
    out += text;
    return out;
}

std::vector<std::string> log_lines(const ApplyResult &r) { return log_lines(r, agent::Level::Debug); }

std::vector<std::string> log_lines(const ApplyResult &r, agent::Level min)
{
    std::vector<std::string> out;
    for (const agent::LogLine &l : r.log)
        if (l.level >= min)
            out.push_back(mask(l));
    return out;
}

std::vector<std::string> calls(const ApplyResult &r)
{
    std::vector<std::string> out;
    out.reserve(r.calls.size());
    for (const kvdsim::Call &c : r.calls)
        out.push_back(kvdsim::format_call(c));
    return out;
}

std::vector<std::string> writes(const ApplyResult &r)
{
    std::vector<std::string> out;
    for (const kvdsim::Call &c : r.calls)
        if (kvdsim::is_write(c.fn))
            out.push_back(kvdsim::format_call(c));
    return out;
}

std::vector<std::string> calls_of(const ApplyResult &r, std::string_view fn)
{
    std::vector<std::string> out;
    for (const kvdsim::Call &c : r.calls)
        if (c.fn == fn)
            out.push_back(kvdsim::format_call(c));
    return out;
}

} // namespace ethtest
