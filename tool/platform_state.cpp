/*
 * Converts between the parsed PLATFORM.json message and the simulator's access-point state, in
 * both directions, and masks secrets in the message form. to_ap_state picks a base state, either
 * empty or the four-port factory one, and then overlays only the keys the message carries, so
 * absent keys keep the base's values. A Reader carries the file name so each rejected value raises
 * InputError naming the file and a path such as "ports[2].name". to_platform writes every field
 * back, with unset optionals as JSON null, and mask_secrets rewrites that output's secrets.
 */
#include "platform_state.h"

#include <cmath>
#include <limits>
#include <set>

#include "input_error.h"
#include "secret_mask.h"

namespace ethcfg {

namespace pb = google::protobuf;

namespace {

// The longest interface name the platform's 16-byte buffers hold.
constexpr std::size_t kMaxIfname = KVD_IFNAME_LEN - 1;

// Holds only a reference to the file name, so the string given to the constructor must outlive the
// Reader; in to_ap_state it is the caller's own parameter.
class Reader {
public:
    explicit Reader(const std::string &file) : file_(file) {}

    // Absent: keep the default; null: unset; else an integer.
    void nullable(const pb::Value &v, bool present, std::optional<int> &out, const std::string &path) const
    {
        // An absent key leaves out untouched, so the base state's value stands.
        if (!present)
            return;
        if (v.kind_case() == pb::Value::kNullValue) {
            out.reset();
            return;
        }
        // number_value() is read before the kind is tested, but any non-number kind is rejected by
        // the test below whatever it returns.
        const double d = v.number_value();
        // Rejects strings and booleans, fractions such as 2.5 (trunc gives 2, which differs), and
        // numbers outside int such as 3e9; a JSON 7 or 7.0 becomes 7.
        if (v.kind_case() != pb::Value::kNumberValue || std::trunc(d) != d ||
            d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
            throw InputError(file_, "wrong type at " + path + ": expected an integer or null");
        out = static_cast<int>(d);
    }

    void servers(const pb::RepeatedPtrField<schema::PlatformServer> &src,
                 std::array<kvdsim::Server, KVD_AAA_SERVERS> &dst, const std::string &path) const
    {
        // The limit keeps k below the array size, so dst[k] below stays in range.
        if (src.size() > KVD_AAA_SERVERS)
            throw InputError(file_, "too many entries in " + path + ": " + std::to_string(src.size()) +
                                        " (at most " + std::to_string(KVD_AAA_SERVERS) + ")");
        // Entry k fills slot k, and only the fields that entry has overwrite the slot; slots past
        // the list and fields the entry lacks keep the values dst already held.
        for (int k = 0; k < src.size(); ++k) {
            const auto &s = src[k];
            auto &d = dst[static_cast<std::size_t>(k)];
            if (s.has_addr())
                d.addr = s.addr();
            if (s.has_port())
                d.port = s.port();
            if (s.has_secret())
                d.secret = s.secret();
        }
    }

    // Marked noreturn so callers can use it as the whole body of an if, with no value to return
    // afterwards.
    [[noreturn]] void fail(const std::string &what) const { throw InputError(file_, what); }

private:
    const std::string &file_;
};

// Copies only when present, which is what lets an absent key keep the default in the target field.
template <typename T, typename V>
void take(T &field, bool present, const V &value)
{
    if (present)
        field = value;
}

void to_value(const std::optional<int> &v, pb::Value &out)
{
    if (v)
        out.set_number_value(*v);
    else
        out.set_null_value(pb::NULL_VALUE);
}

// Appends one entry per array slot, empty slots included, so each list gains exactly
// KVD_AAA_SERVERS entries after whatever dst already held.
void to_servers(const std::array<kvdsim::Server, KVD_AAA_SERVERS> &src,
                pb::RepeatedPtrField<schema::PlatformServer> &dst)
{
    for (const auto &s : src) {
        auto *d = dst.Add();
        d->set_addr(s.addr);
        d->set_port(s.port);
        d->set_secret(s.secret);
    }
}

// An empty secret is left empty, so a masked report still shows that none is set.
void mask(std::string *secret)
{
    if (!secret->empty())
        *secret = kMaskedSecret;
}

} // namespace

kvdsim::ApState to_ap_state(const schema::Platform &msg, bool ports_listed, const std::string &file)
{
    const Reader r(file);
    // With a ports key the port list starts empty and holds only the listed ports; without one,
    // the factory state supplies its four ports.
    kvdsim::ApState st = ports_listed ? kvdsim::ApState{} : kvdsim::ApState::factory(4);

    take(st.base_mac, msg.has_base_mac(), msg.base_mac());
    r.nullable(msg.wan_detect_mode(), msg.has_wan_detect_mode(), st.wan_detect_mode, "wan_detect_mode");

    const auto &l = msg.lldp();
    take(st.lldp.enabled, l.has_enabled(), l.enabled());
    r.nullable(l.interval(), l.has_interval(), st.lldp.interval, "lldp.interval");
    r.nullable(l.holdtime(), l.has_holdtime(), st.lldp.holdtime, "lldp.holdtime");
    r.nullable(l.mgmt(), l.has_mgmt(), st.lldp.mgmt, "lldp.mgmt");

    const auto &m = msg.mesh();
    take(st.mesh.enabled, m.has_enabled(), m.enabled());
    take(st.mesh.iface, m.has_iface(), m.iface());
    take(st.mesh.dnscache, m.has_dnscache(), m.dnscache());

    // Every port's final name goes in here, the default ones included, to catch duplicates.
    std::set<std::string> names;
    for (int i = 0; i < msg.ports_size(); ++i) {
        const auto &src = msg.ports(i);
        const std::string path = "ports[" + std::to_string(i) + "]";
        kvdsim::Port p;
        // An unnamed entry is named after its index in the list, so ports[2] becomes "eth2"; if
        // another entry was explicitly named "eth2", whichever of the two comes later is rejected
        // below.
        p.name = src.has_name() ? src.name() : "eth" + std::to_string(i);
        // kMaxIfname leaves one byte of the platform buffer for the terminator, so a name of
        // KVD_IFNAME_LEN characters is refused.
        if (p.name.empty() || p.name.size() > kMaxIfname)
            r.fail(path + ".name must have 1 to " + std::to_string(kMaxIfname) + " characters");
        if (!names.insert(p.name).second)
            r.fail(path + ".name \"" + p.name + "\" is used by an earlier port");
        take(p.state, src.has_state(), src.state());
        const auto &v = src.vlan();
        take(p.vlan.bridge, v.has_bridge(), v.bridge());
        take(p.vlan.type, v.has_type(), v.type());
        take(p.vlan.untag_id, v.has_untag_id(), v.untag_id());
        take(p.vlan.members, v.has_members(), v.members());
        r.nullable(src.attached_bridge(), src.has_attached_bridge(), p.attached_bridge,
                   path + ".attached_bridge");
        take(p.dnscache, src.has_dnscache(), src.dnscache());
        take(p.lldp, src.has_lldp(), src.lldp());
        const auto &x = src.dot1x();
        take(p.dot1x.role, x.has_role(), x.role());
        take(p.dot1x.mac_bypass, x.has_mac_bypass(), x.mac_bypass());
        take(p.dot1x.vlan_aware, x.has_vlan_aware(), x.vlan_aware());
        take(p.dot1x.profile_id, x.has_profile_id(), x.profile_id());
        take(p.dot1x.guest_vid, x.has_guest_vid(), x.guest_vid());
        take(p.dot1x.nas_id_type, x.has_nas_id_type(), x.nas_id_type());
        take(p.dot1x.nas_id, x.has_nas_id(), x.nas_id());
        take(p.dot1x.nas_id_delimiter, x.has_nas_id_delimiter(), x.nas_id_delimiter());
        take(p.dot1x.eap_identity, x.has_eap_identity(), x.eap_identity());
        take(p.dot1x.eap_password, x.has_eap_password(), x.eap_password());
        // The server lists fill the fixed arrays of the new Port p, so slots the file does not
        // mention keep kvdsim::Port's defaults.
        r.servers(x.auth_servers(), p.dot1x.auth_servers, path + ".dot1x.auth_servers");
        r.servers(x.acct_servers(), p.dot1x.acct_servers, path + ".dot1x.acct_servers");
        st.ports.push_back(std::move(p));
    }
    return st;
}

// Sets each field unconditionally, so every key is present in the message, and an unset optional
// comes out as null rather than missing; the dot1x server lists always hold KVD_AAA_SERVERS
// entries each.
schema::Platform to_platform(const kvdsim::ApState &st)
{
    schema::Platform msg;
    msg.set_base_mac(st.base_mac);
    to_value(st.wan_detect_mode, *msg.mutable_wan_detect_mode());
    auto *l = msg.mutable_lldp();
    l->set_enabled(st.lldp.enabled);
    to_value(st.lldp.interval, *l->mutable_interval());
    to_value(st.lldp.holdtime, *l->mutable_holdtime());
    to_value(st.lldp.mgmt, *l->mutable_mgmt());
    auto *m = msg.mutable_mesh();
    m->set_enabled(st.mesh.enabled);
    m->set_iface(st.mesh.iface);
    m->set_dnscache(st.mesh.dnscache);
    for (const auto &p : st.ports) {
        auto *d = msg.add_ports();
        d->set_name(p.name);
        d->set_state(p.state);
        auto *v = d->mutable_vlan();
        v->set_bridge(p.vlan.bridge);
        v->set_type(p.vlan.type);
        v->set_untag_id(p.vlan.untag_id);
        v->set_members(p.vlan.members);
        to_value(p.attached_bridge, *d->mutable_attached_bridge());
        d->set_dnscache(p.dnscache);
        d->set_lldp(p.lldp);
        auto *x = d->mutable_dot1x();
        x->set_role(p.dot1x.role);
        x->set_mac_bypass(p.dot1x.mac_bypass);
        x->set_vlan_aware(p.dot1x.vlan_aware);
        x->set_profile_id(p.dot1x.profile_id);
        x->set_guest_vid(p.dot1x.guest_vid);
        x->set_nas_id_type(p.dot1x.nas_id_type);
        x->set_nas_id(p.dot1x.nas_id);
        x->set_nas_id_delimiter(p.dot1x.nas_id_delimiter);
        x->set_eap_identity(p.dot1x.eap_identity);
        x->set_eap_password(p.dot1x.eap_password);
        to_servers(p.dot1x.auth_servers, *x->mutable_auth_servers());
        to_servers(p.dot1x.acct_servers, *x->mutable_acct_servers());
    }
    return msg;
}

// Meant for a message built by to_platform, before it is printed: for each port it masks the EAP
// password and the secret of every auth and accounting server.
void mask_secrets(schema::Platform &msg)
{
    for (auto &port : *msg.mutable_ports()) {
        auto *x = port.mutable_dot1x();
        mask(x->mutable_eap_password());
        for (auto &s : *x->mutable_auth_servers())
            mask(s.mutable_secret());
        for (auto &s : *x->mutable_acct_servers())
            mask(s.mutable_secret());
    }
}

} // namespace ethcfg
