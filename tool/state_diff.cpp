/*
 * Lists what changed between two access point states by converting both to schema::Platform and
 * walking its fields through protobuf reflection. A Differ appends one SettingChange for each leaf
 * whose display text differs. Ports are compared pair by pair under their own names, and the
 * remaining global fields are compared under "ap". Nested messages recurse with a dotted path and
 * repeated fields with an indexed path, while RADIUS server slots are rendered and compared as one
 * row. Secrets are masked unless show_secrets is set.
 */
#include "state_diff.h"

#include <algorithm>
#include <cstdio>

#include <google/protobuf/descriptor.h>

#include "platform_state.h"
#include "secret_mask.h"

namespace ethcfg {

namespace pb = google::protobuf;

namespace {

// google.protobuf.Value fields are leaves that hold a number or nothing, not messages to descend
// into.
bool is_nullable(const pb::FieldDescriptor &f)
{
    return f.message_type() && f.message_type()->full_name() == "google.protobuf.Value";
}

class Differ {
public:
    // out_ is a reference, so the vector must outlive the Differ; message is const yet still
    // appends through it.
    Differ(bool show_secrets, std::vector<SettingChange> &out) : show_secrets_(show_secrets), out_(out) {}

    void message(const pb::Message &a, const pb::Message &b, const std::string &scope,
                 const std::string &prefix, const char *skip = nullptr) const
    {
        const pb::Descriptor &type = *a.GetDescriptor();
        const pb::Reflection &ra = *a.GetReflection();
        const pb::Reflection &rb = *b.GetReflection();
        for (int i = 0; i < type.field_count(); ++i) {
            const pb::FieldDescriptor &f = *type.field(i);
            // diff_states passes "ports" here because ports are diffed separately, each under its
            // own name.
            if (skip && f.name() == skip)
                continue;
            const std::string path = prefix + f.name();
            if (f.is_repeated()) {
                // Only indexes present on both sides are compared, so extra items on either side
                // produce no row.
                const int n = std::min(ra.FieldSize(a, &f), rb.FieldSize(b, &f));
                for (int k = 0; k < n; ++k) {
                    const auto &ea = ra.GetRepeatedMessage(a, &f, k);
                    const auto &eb = rb.GetRepeatedMessage(b, &f, k);
                    // For example, item 2 of a field servers gets the path servers[2].
                    const std::string item = path + "[" + std::to_string(k) + "]";
                    // A RADIUS server slot is written as a whole; one row each.
                    if (f.message_type()->name() == "PlatformServer")
                        compare(scope, item, server(ea), server(eb));
                    else
                        message(ea, eb, scope, item + ".");
                }
            } else if (f.message_type() && !is_nullable(f)) {
                // The path ends in a dot so nested fields read like vlan.type.
                message(ra.GetMessage(a, &f), rb.GetMessage(b, &f), scope, path + ".");
            } else {
                const std::string va = text(a, f);
                const std::string vb = text(b, f);
                // Both sides are compared as display text, so values that render the same produce
                // no row.
                if (va != vb)
                    out_.push_back({scope, path, shown(f, va), shown(f, vb)});
            }
        }
    }

private:
    void compare(const std::string &scope, const std::string &path, const std::string &before,
                 const std::string &after) const
    {
        if (before != after)
            out_.push_back({scope, path, before, after});
    }

    // "10.20.0.11" port 1812 secret ******, or none for an empty slot.
    std::string server(const pb::Message &m) const
    {
        const auto &s = static_cast<const schema::PlatformServer &>(m);
        // A slot with no address, port or secret reads as none, so adding or removing a server
        // shows as none on one side.
        if (s.addr().empty() && s.port() == 0 && s.secret().empty())
            return "none";
        // An empty secret stays as two quote marks even when masked, so clearing it remains
        // visible.
        std::string secret = s.secret().empty() ? "\"\"" : kMaskedSecret;
        if (show_secrets_)
            secret = quoted(s.secret());
        return quoted(s.addr()) + " port " + std::to_string(s.port()) + " secret " + secret;
    }

    static std::string text(const pb::Message &m, const pb::FieldDescriptor &f)
    {
        const pb::Reflection &r = *m.GetReflection();
        if (is_nullable(f)) {
            const auto &v = static_cast<const pb::Value &>(r.GetMessage(m, &f));
            // A Value holding anything but a number, including no kind at all, shows as unset;
            // numbers are truncated toward zero, so 3.7 shows as 3.
            if (v.kind_case() != pb::Value::kNumberValue)
                return "unset";
            return std::to_string(static_cast<long long>(v.number_value()));
        }
        switch (f.cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32: return std::to_string(r.GetInt32(m, &f));
        case pb::FieldDescriptor::CPPTYPE_STRING: return quoted(r.GetString(m, &f));
        // Field types without a rendering show as ?, so a change in them yields equal text on both
        // sides and no row.
        default: return "?";
        }
    }

    std::string shown(const pb::FieldDescriptor &f, const std::string &value) const
    {
        // Masking is keyed on the field's own name rather than its path, and an empty secret "" is
        // left visible.
        if (show_secrets_ || !is_secret_key(f.name()) || value == "\"\"")
            return value;
        return kMaskedSecret;
    }

    bool show_secrets_;
    std::vector<SettingChange> &out_;
};

} // namespace

// Quotes and backslashes get a backslash, and control bytes are written as \xNN; for example, a
// tab becomes \x09. Bytes of 0x80 and above pass through unchanged.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char hex[8];
            (void)std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::vector<SettingChange> diff_states(const kvdsim::ApState &before, const kvdsim::ApState &after,
                                       bool show_secrets)
{
    const schema::Platform a = to_platform(before);
    const schema::Platform b = to_platform(after);
    std::vector<SettingChange> out;
    const Differ differ(show_secrets, out);
    // Ports are paired by index up to the shorter list; a port present on only one side gives no
    // row.
    for (int i = 0; i < a.ports_size() && i < b.ports_size(); ++i)
        differ.message(a.ports(i), b.ports(i), a.ports(i).name(), "");
    // The global fields come after the ports, with ports skipped, which gives the ports-first
    // order.
    differ.message(a, b, "ap", "", "ports");
    return out;
}

} // namespace ethcfg
