// The byte format of a fuzz case. One function, codec(), walks a case in
// format order for both directions: with a Reader it fills the case from
// bytes, with a Writer it turns the case into bytes. So the two cannot
// disagree on the order or the shape of the fields.
#include "fuzz_input.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <string_view>

namespace ethfuzz {

namespace {

// ---- primitives ------------------------------------------------------------
//
// num: one tag byte t
//   0x00-0x7F  the value t (0..127)
//   0x80-0xBF  -(t - 0x7F)  (-1..-64)
//   0xC0-0xEF  kNumTable[(t - 0xC0) % size]
//   0xF0-0xFF  the next four bytes, little endian
//
// text: one tag byte t
//   0x00       null
//   0x01-0xEF  t - 1 bytes follow (0..238 characters)
//   0xF0       a 16-bit length n (mod kMaxText + 1) and n bytes
//   0xF1       a 16-bit length n (mod kMaxText + 1), a byte k, and a
//              pattern of 1 + k % 16 bytes repeated to n characters
//   0xF2       a byte i: the i-th (mod count) text decoded so far
//   0xF3       a byte i: kTextPool[i % size]
//   0xF4-0xFF  ""
// A text may hold NUL bytes; as a C string it ends at the first.

constexpr std::array<int32_t, 24> kNumTable = {
    128,   255,   256,    1000,         1812,       1813,    4093,    4094,
    4095,  4096,  32767,  65535,        65536,      INT_MAX, INT_MIN, INT_MIN + 1,
    -4094, -4095, -65536, 0x10000 + 10, 0x7FFFFF00, -128,    999999,  16 + 2,
};

// The texts that tag 0xF3 picks by a byte index taken modulo the 24 entries, so index 24 reads as
// entry 0. The writer never emits tag 0xF3, so these texts enter a case only when bytes are read.
const std::array<std::string_view, 24> kTextPool = {
    "",
    "eth0",
    "eth1",
    "eth2",
    "eth3",
    "meshu",
    "wlan2",
    "00:11:22:33:44:55",
    "0C:8D:DB:4A:10:20",
    "00:11:22:33:44",
    "zz:11:22:33:44:55",
    "00:11:22:33:44:55:66:77",
    "1",
    "1-4094",
    "10,20-30",
    "127.0.0.1",
    "corp-radius",
    "3f2a9c1e-5b7d-4e21-9a40-c0ffee000001",
    "3f2a9c1e-5b7d-4e21-9a40-c0ffee0000012", // one character past a slot
    "%s%s%s%n%d",
    "2001:0db8:0000:0000:0000:ff00:0042:8329:ffff",   // 44 characters
    "2001:0db8:0000:0000:0000:ff00:0042:8329:fffff",  // 45
    "2001:0db8:0000:0000:0000:ff00:0042:8329:ffffff", // 46
    "eth0123456789abcdef",                            // longer than a name buffer
};

// Decodes a case from a byte span. A read past the end yields zero bytes, so any input, even an
// empty one, decodes to some case without failing. Configuration strings are copied into the
// case's OwnedConfig, so their pointers outlive the reader.
class Reader {
public:
    // Selects the reading branches of the shared codec through if constexpr.
    static constexpr bool writing = false;

    Reader(const uint8_t *data, std::size_t size, OwnedConfig &cfg) : p_(data), end_(data + size), cfg_(cfg)
    {}

    // Past the end every byte reads as 0. A truncated input therefore decodes as if padded with
    // zeros: a num becomes 0 and a text becomes null (tag 0).
    uint8_t next() { return p_ < end_ ? *p_++ : 0; }

    void byte(uint8_t &v) { v = next(); }

    // Low byte first: the bytes 0x34 0x12 give 0x1234.
    uint16_t u16()
    {
        const uint16_t lo = next();
        const uint16_t hi = next();
        return static_cast<uint16_t>(lo | (hi << 8));
    }

    void num(int32_t &v)
    {
        const uint8_t t = next();
        // Tags are tested from the low range up, so each tag falls in exactly one of the four
        // forms listed above.
        if (t < 0x80) {
            v = t;
        } else if (t < 0xC0) {
            // For example, tag 0x80 gives -1, tag 0x85 gives -6 and tag 0xBF gives -64.
            v = -static_cast<int32_t>(t - 0x7F);
        } else if (t < 0xF0) {
            // Thirty-two tags share 24 entries: tag 0xC3 picks entry 3, and tag 0xEF picks entry
            // 47 % 24 = 23.
            v = kNumTable[static_cast<std::size_t>(t - 0xC0) % kNumTable.size()];
        } else {
            uint32_t u = 0;
            for (int i = 0; i < 4; ++i)
                u |= static_cast<uint32_t>(next()) << (8 * i);
            // Copying the bits, not converting the value, keeps the full range: the bytes FF FF FF
            // FF give -1.
            std::memcpy(&v, &u, sizeof v);
        }
    }

    // Unsigned fields share the signed form, so tag 0x80 (-1) reads as 0xFFFFFFFF.
    void num(uint32_t &v)
    {
        int32_t s = 0;
        num(s);
        v = static_cast<uint32_t>(s);
    }

    // A raw one-byte value (a configured boolean may hold any byte).
    void flag(pb_bool &v) { v = next(); }

    std::optional<std::string> text()
    {
        const uint8_t t = next();
        std::optional<std::string> out;
        // Null returns before the push below, so tag 0xF2 can only ever refer back to a non-null
        // text.
        if (t == 0) {
            return std::nullopt;
        } else if (t < 0xF0) {
            // Tags 0x01 to 0xEF carry their length in the tag. bytes() clips that length to what
            // is left of the input.
            out = bytes(static_cast<std::size_t>(t - 1));
        } else if (t == 0xF0) {
            out = bytes(u16() % (kMaxText + 1));
        } else if (t == 0xF1) {
            // The length wraps modulo kMaxText + 1 before any bytes are taken, so no text can grow
            // past kMaxText.
            const std::size_t n = u16() % (kMaxText + 1);
            const std::string pattern = bytes(1 + next() % 16u);
            std::string s;
            // When the input has already run out, the pattern is empty and the loop is skipped
            // rather than spinning forever. Example: n = 5 with the pattern "ab" builds "ababab",
            // which the resize trims to "ababa".
            while (s.size() < n && !pattern.empty())
                s += pattern;
            s.resize(std::min(s.size(), n));
            out = s;
        } else if (t == 0xF2) {
            const uint8_t i = next();
            // Before any text has been decoded this gives "". With three texts seen, i = 5 picks
            // seen_[2].
            out = seen_.empty() ? std::string() : seen_[i % seen_.size()];
        } else if (t == 0xF3) {
            out = std::string(kTextPool[next() % kTextPool.size()]);
        } else {
            // Tags 0xF4 to 0xFF.
            out = std::string();
        }
        // Every non-null text is recorded, including pool texts, back-references and the empty
        // fallbacks, so later 0xF2 tags can reach each of them.
        seen_.push_back(*out);
        return out;
    }

    // A configuration string.
    void str(char *&ptr) { ptr = cfg_.text(text()); }
    // A platform text: null reads as "".
    void string(std::string &s) { s = text().value_or(std::string()); }

    // header_codec sets this from the case's first byte. flags() and has_eth_ports take this value
    // instead of 1, so a configured boolean can hold a presence value above 1.
    uint8_t presence = 1; // the value of a presence flag that is set

private:
    // Clipped at the end of the input, so a declared length larger than what remains gives a short
    // string instead of a read past the buffer.
    std::string bytes(std::size_t n)
    {
        const std::size_t avail = static_cast<std::size_t>(end_ - p_);
        n = std::min(n, avail);
        std::string s(reinterpret_cast<const char *>(p_), n);
        p_ += n;
        return s;
    }

    const uint8_t *p_;
    const uint8_t *end_;
    OwnedConfig &cfg_;
    // Copies of the non-null texts in decode order, for tag 0xF2.
    std::vector<std::string> seen_;
};

// Encodes a case in the same format, choosing the shortest form for each value. Anything the
// reader could not reproduce is reported through fail(), which keeps the first reason; bytes are
// still appended after a failure.
class Writer {
public:
    static constexpr bool writing = true;

    explicit Writer(std::vector<uint8_t> &out) : out_(out) {}

    // Takes a reference only so that the codec can call the same signature in both directions; v
    // is only read.
    void byte(uint8_t &v) { out_.push_back(v); }

    // Low byte first, matching Reader::u16.
    void put16(std::size_t v)
    {
        out_.push_back(static_cast<uint8_t>(v & 0xFF));
        out_.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }

    // The branches mirror Reader::num: 100 becomes the single byte 0x64, -6 becomes 0x85, a table
    // value becomes 0xC0 plus its index, and anything else becomes 0xF0 followed by four bytes.
    void num(int32_t &v)
    {
        if (v >= 0 && v < 0x80) {
            out_.push_back(static_cast<uint8_t>(v));
            return;
        }
        if (v < 0 && v >= -64) {
            // The inverse of the reader's -(t - 0x7F): -1 gives 0x80 and -64 gives 0xBF.
            out_.push_back(static_cast<uint8_t>(0x7F - v));
            return;
        }
        // A table entry that is already covered by one of the two short forms above is never
        // reached here.
        for (std::size_t i = 0; i < kNumTable.size(); ++i) {
            if (kNumTable[i] == v) {
                out_.push_back(static_cast<uint8_t>(0xC0 + i));
                return;
            }
        }
        // The reader takes any tag from 0xF0 to 0xFF as the four-byte form; only 0xF0 is written.
        out_.push_back(0xF0);
        uint32_t u = 0;
        std::memcpy(&u, &v, sizeof u);
        for (int i = 0; i < 4; ++i)
            out_.push_back(static_cast<uint8_t>(u >> (8 * i)));
    }

    void num(uint32_t &v)
    {
        int32_t s = 0;
        // Bit copy, so 0xFFFFFFFF becomes -1 and is written as the single byte 0x80.
        std::memcpy(&s, &v, sizeof s);
        num(s);
    }

    void flag(pb_bool &v) { out_.push_back(v); }

    // Texts up to 0xEE bytes use the length tag (size + 1, at most 0xEF). Longer texts up to
    // kMaxText use tag 0xF0 with a 16-bit length. A longer text fails and writes no bytes, so
    // encode() reports the case as not encodable.
    void literal(std::string_view s)
    {
        if (s.size() > kMaxText) {
            fail("a text of " + std::to_string(s.size()) + " characters");
            return;
        }
        if (s.size() <= 0xEE) {
            out_.push_back(static_cast<uint8_t>(s.size() + 1));
        } else {
            out_.push_back(0xF0);
            put16(s.size());
        }
        // The bytes are copied whole. A std::string with NUL bytes keeps them; a char pointer has
        // already been cut at its first NUL.
        out_.insert(out_.end(), s.begin(), s.end());
    }

    void str(char *&ptr)
    {
        // Null becomes tag 0, which the reader turns back into a null pointer.
        if (ptr == nullptr)
            out_.push_back(0);
        else
            literal(ptr);
    }

    // Platform texts are never null. "" is written as tag 0x01, and the reader maps a null text to
    // "" anyway.
    void string(std::string &s) { literal(s); }

    // Only the first reason is kept, so the report names the earliest field that cannot be
    // encoded.
    void fail(const std::string &why)
    {
        if (error.empty())
            error = why;
    }

    uint8_t presence = 1;
    // Stays empty while every value seen so far can be encoded.
    std::string error;

private:
    std::vector<uint8_t> &out_;
};

// ---- the format --------------------------------------------------------------

// Up to eight presence flags in one byte, bit i for the i-th flag; a set
// flag reads as the case's presence value.
template <class IO>
void flags(IO &io, std::initializer_list<pb_bool *> fs)
{
    // The mask holds up to eight flags. When reading, bits beyond the number of flags given are
    // ignored.
    uint8_t m = 0;
    if constexpr (IO::writing) {
        int i = 0;
        for (pb_bool *f : fs) {
            // A flag above 1 would still be written as a set bit and read back as the presence
            // value, which header_codec always writes as 1, so such a flag cannot round-trip.
            if (*f > 1)
                io.fail("a presence flag of " + std::to_string(*f));
            if (*f != 0)
                m = static_cast<uint8_t>(m | (1u << i));
            ++i;
        }
    }
    io.byte(m);
    if constexpr (!IO::writing) {
        int i = 0;
        for (pb_bool *f : fs) {
            *f = (m >> i & 1u) ? io.presence : 0;
            ++i;
        }
    }
}

// Bit i of a mask byte, computed when writing and read back when reading.
inline bool bit(uint8_t m, int i) { return (m >> i & 1u) != 0; }
// Only ever sets bits; every mask starts at 0, so no bit needs clearing.
inline void set_bit(uint8_t &m, int i, bool on)
{
    if (on)
        m = static_cast<uint8_t>(m | (1u << i));
}

// Reading folds fault values above this into range, and writing refuses them, so the two
// directions agree on every value that can be encoded.
constexpr int32_t kMaxFaultValue = 255;

template <class IO>
void fault_codec(IO &io, FuzzCase &c)
{
    // The byte f holds 0 for no fault, 1 to n for a function by its place in the catalogue, or n +
    // 1 for "*".
    const std::vector<std::string> &names = kvdsim::function_names();
    // 1..n: a function by its place in the catalogue, n+1: "*" (any call).
    uint8_t f = 0;
    if constexpr (IO::writing) {
        if (c.fault) {
            if (c.fault->fn == "*") {
                f = static_cast<uint8_t>(names.size() + 1);
            } else {
                const auto it = std::find(names.begin(), names.end(), c.fault->fn);
                // An unknown name still yields a byte, but encode() reports the failure, so those
                // bytes are not used.
                if (it == names.end())
                    io.fail("an unknown function " + c.fault->fn);
                f = static_cast<uint8_t>(1 + (it - names.begin()));
            }
        }
    }
    io.byte(f);
    // On reading, f == 0 clears any fault, and no further bytes belong to the fault.
    if (f == 0) {
        if constexpr (!IO::writing)
            c.fault.reset();
        return;
    }
    kvdsim::Fault fault;
    if constexpr (IO::writing)
        fault = *c.fault;
    // nth: 1 + a 16-bit number mod 1024.
    int32_t nth0 = fault.nth - 1;
    uint8_t lo = static_cast<uint8_t>(nth0 & 0xFF);
    uint8_t hi = static_cast<uint8_t>((nth0 >> 8) & 0xFF);
    if constexpr (IO::writing) {
        if (fault.nth < 1 || fault.nth > 1024)
            io.fail("a fault on call " + std::to_string(fault.nth));
        if (fault.value > kMaxFaultValue)
            io.fail("a fault value of " + std::to_string(fault.value));
    }
    io.byte(lo);
    io.byte(hi);
    // The value: 0 -1, 1 KVD_NOT_SET, 2 0, 3 -2, anything else a number.
    uint8_t sel = 4;
    if constexpr (IO::writing) {
        switch (fault.value) {
        case -1: sel = 0; break;
        case KVD_NOT_SET: sel = 1; break;
        case 0: sel = 2; break;
        case -2: sel = 3; break;
        default: sel = 4; break;
        }
    }
    io.byte(sel);
    int32_t value = fault.value;
    if (sel >= 4)
        io.num(value);
    if constexpr (!IO::writing) {
        // Any byte chooses a target. With a catalogue of 10 names, f = 12 gives idx 11 % 11 = 0,
        // which is the first name.
        const std::size_t idx = static_cast<std::size_t>(f - 1) % (names.size() + 1);
        fault.fn = idx < names.size() ? names[idx] : std::string("*");
        // Example: lo 0x05 and hi 0x04 give 0x0405 = 1029, and 1029 % 1024 = 5, so nth is 6.
        fault.nth = 1 + ((lo | (hi << 8)) % 1024);
        static constexpr int32_t kSel[] = {-1, KVD_NOT_SET, 0, -2};
        fault.value = sel < 4 ? kSel[sel] : value;
        // A positive result is a count or an answer for some calls (the
        // port count, the is* reads): kept below 256, or a faulted port
        // count would make the run walk millions of ports.
        if (fault.value > kMaxFaultValue)
            fault.value %= kMaxFaultValue + 1;
        c.fault = fault;
    }
}

// Fixed order: the presence byte, a byte of six bits, is_gateway_ap, data_type and
// restart_flags_before only when their bits are set, then the fault. When a bit is clear, the
// reader leaves that field as the freshly made case holds it.
template <class IO>
void header_codec(IO &io, FuzzCase &c, bool &null_port_table)
{
    // The value every set presence flag takes (0 reads as 1).
    uint8_t presence = 1;
    // When writing, this always emits 1, so an encoded case can only carry presence flags of 0 or
    // 1.
    io.byte(presence);
    if constexpr (!IO::writing)
        io.presence = presence != 0 ? presence : 1;

    uint8_t x = 0;
    if constexpr (IO::writing) {
        set_bit(x, 0, c.null_handle);
        set_bit(x, 1, c.no_tunnel_info);
        set_bit(x, 2, c.changed_before != 0);
        set_bit(x, 3, c.data_type != 0);
        set_bit(x, 4, c.restart_flags_before != 0);
        set_bit(x, 5, null_port_table);
        // The change flag travels as a single bit, so only 0 and 1 round-trip.
        if (c.changed_before > 1)
            io.fail("changed before the call is " + std::to_string(c.changed_before));
    }
    io.byte(x);
    if constexpr (!IO::writing) {
        c.null_handle = bit(x, 0);
        c.no_tunnel_info = bit(x, 1);
        c.changed_before = bit(x, 2) ? 1 : 0;
        // Carried out to config_codec, which needs it after the port table has been read.
        null_port_table = bit(x, 5);
    }
    io.num(c.is_gateway_ap);
    // By this point x holds the same mask in both directions, so the two sides agree on which
    // optional numbers follow.
    if (bit(x, 3))
        io.num(c.data_type);
    if (bit(x, 4))
        io.num(c.restart_flags_before);
    fault_codec(io, c);
}

// Each fixed-size slot travels as a text. Writing trims trailing NULs, so an all-zero slot becomes
// a null tag while interior NULs are kept. Reading zeroes the slot and copies at most its size, so
// a longer text is cut, and one as long as the slot fills it with no NUL after it.
template <class IO>
void tunnels_codec(IO &io, FuzzCase &c)
{
    for (auto &slot : c.tunnels.tunnel_ids) {
        if constexpr (IO::writing) {
            std::size_t n = sizeof slot;
            while (n > 0 && slot[n - 1] == '\0')
                --n;
            // A null tag, which leaves the slot all zeros on reading, as it was.
            if (n == 0) {
                uint8_t zero = 0;
                io.byte(zero);
            } else {
                io.literal(std::string_view(slot, n));
            }
        } else {
            std::memset(slot, 0, sizeof slot);
            if (const std::optional<std::string> t = io.text())
                std::memcpy(slot, t->data(), std::min(t->size(), sizeof slot));
        }
    }
}

template <class IO>
void servers_codec(IO &io, std::array<kvdsim::Server, KVD_AAA_SERVERS> &servers)
{
    // For every server in the array: the address, the port and the secret, in that order.
    for (kvdsim::Server &s : servers) {
        io.string(s.addr);
        io.num(s.port);
        io.string(s.secret);
    }
}

template <class IO>
void optional_num(IO &io, std::optional<int> &v, bool unset)
{
    // Whether the value is unset comes from a mask bit that has already been read. When it is
    // unset, no bytes are used and reading clears the value.
    if (unset) {
        if constexpr (!IO::writing)
            v.reset();
        return;
    }
    // A set value is written as its number. The 0 fallback is never used, since unset values
    // return above.
    int32_t n = v.value_or(0);
    io.num(n);
    if constexpr (!IO::writing)
        v = n;
}

template <class IO>
void port_codec(IO &io, kvdsim::Port &p, int index)
{
    // The factory port for this place, named "eth" plus the index, so port 2 is "eth2". Each mask
    // bit marks a group that differs from it.
    const kvdsim::Port defaults = [&] {
        kvdsim::Port d;
        d.name = "eth" + std::to_string(index);
        return d;
    }();

    uint8_t m = 0;
    if constexpr (IO::writing) {
        set_bit(m, 0, p.name != defaults.name);
        set_bit(m, 1, !p.attached_bridge.has_value());
        // Bit 1 means the bridge is unset and bit 2 means it holds a nonzero number. A bridge of 0
        // sets neither bit, and the reader then leaves it at its default.
        set_bit(m, 2, p.attached_bridge.has_value() && *p.attached_bridge != 0);
        set_bit(m, 3,
                p.state != defaults.state || p.dnscache != defaults.dnscache || p.lldp != defaults.lldp);
        set_bit(m, 4, !(p.vlan == defaults.vlan));
        const kvdsim::Dot1x &d = p.dot1x;
        const kvdsim::Dot1x &z = defaults.dot1x;
        set_bit(m, 5,
                d.role != z.role || d.mac_bypass != z.mac_bypass || d.vlan_aware != z.vlan_aware ||
                    d.profile_id != z.profile_id || d.guest_vid != z.guest_vid ||
                    d.nas_id_type != z.nas_id_type || d.nas_id_delimiter != z.nas_id_delimiter);
        set_bit(m, 6,
                d.nas_id != z.nas_id || d.eap_identity != z.eap_identity || d.eap_password != z.eap_password);
        set_bit(m, 7, d.auth_servers != z.auth_servers || d.acct_servers != z.acct_servers);
    } else {
        // The reader starts from the defaults and overwrites only the groups whose bits are set,
        // so a mask of 0 yields the factory port.
        p = defaults;
    }
    // The groups follow in bit order, each written only when its bit is set, so each port costs
    // one byte when it matches the factory.
    io.byte(m);

    if (bit(m, 0))
        io.string(p.name);
    if (bit(m, 1)) {
        if constexpr (!IO::writing)
            p.attached_bridge.reset();
    } else if (bit(m, 2)) {
        optional_num(io, p.attached_bridge, false);
    }
    if (bit(m, 3)) {
        io.num(p.state);
        io.num(p.dnscache);
        io.num(p.lldp);
    }
    if (bit(m, 4)) {
        io.num(p.vlan.bridge);
        io.num(p.vlan.type);
        io.num(p.vlan.untag_id);
        io.string(p.vlan.members);
    }
    kvdsim::Dot1x &d = p.dot1x;
    if (bit(m, 5)) {
        io.num(d.role);
        io.num(d.mac_bypass);
        io.num(d.vlan_aware);
        io.num(d.profile_id);
        io.num(d.guest_vid);
        io.num(d.nas_id_type);
        io.num(d.nas_id_delimiter);
    }
    if (bit(m, 6)) {
        io.string(d.nas_id);
        io.string(d.eap_identity);
        io.string(d.eap_password);
    }
    if (bit(m, 7)) {
        servers_codec(io, d.auth_servers);
        servers_codec(io, d.acct_servers);
    }
}

template <class IO>
void platform_codec(IO &io, kvdsim::ApState &st)
{
    // Used only by the writer, to decide which fields differ from a fresh platform.
    const kvdsim::ApState defaults;

    uint8_t np = 0;
    if constexpr (IO::writing) {
        if (st.ports.size() > static_cast<std::size_t>(kMaxPorts))
            io.fail(std::to_string(st.ports.size()) + " platform ports");
        np = static_cast<uint8_t>(st.ports.size());
    }
    io.byte(np);
    // The port count wraps modulo kMaxPorts + 1. The factory state supplies every field that the
    // mask below leaves out.
    if constexpr (!IO::writing)
        st = kvdsim::ApState::factory(np % (kMaxPorts + 1));

    uint8_t m = 0;
    if constexpr (IO::writing) {
        set_bit(m, 0, st.base_mac != defaults.base_mac);
        // Bits 1 to 4 mean "unset", unlike bits 0 and 5, which mean "differs from the default".
        set_bit(m, 1, !st.wan_detect_mode.has_value());
        set_bit(m, 2, !st.lldp.interval.has_value());
        set_bit(m, 3, !st.lldp.holdtime.has_value());
        set_bit(m, 4, !st.lldp.mgmt.has_value());
        set_bit(m, 5, st.mesh.iface != defaults.mesh.iface);
    }
    io.byte(m);
    if (bit(m, 0))
        io.string(st.base_mac);
    optional_num(io, st.wan_detect_mode, bit(m, 1));
    // lldp.enabled, mesh.enabled and mesh.dnscache are always present, so they need no mask bits.
    io.num(st.lldp.enabled);
    optional_num(io, st.lldp.interval, bit(m, 2));
    optional_num(io, st.lldp.holdtime, bit(m, 3));
    optional_num(io, st.lldp.mgmt, bit(m, 4));
    io.num(st.mesh.enabled);
    if (bit(m, 5))
        io.string(st.mesh.iface);
    io.num(st.mesh.dnscache);

    // On reading, st.ports already holds the factory count chosen above, so exactly that many
    // ports are decoded.
    for (std::size_t i = 0; i < st.ports.size(); ++i)
        port_codec(io, st.ports[i], static_cast<int>(i));
}

// Declared ahead because the writer needs them to find the end of each table, while their bodies
// follow the comparison helpers they use.
bool zero_profile(const EthProfile &p);
bool zero_aaa(const AaaProfile &a);

// Three tables, then the LLDP settings, in fixed order. The port table and the AAA profiles carry
// their counts; the profile table carries the count of entries written plus a fill byte.
template <class IO>
void config_codec(IO &io, FuzzCase &c, bool null_port_table)
{
    ConfigRoot &r = c.cfg.root();

    // Port table: bit 0 has_eth_ports, bits 2.. the number of entries.
    uint8_t pt = 0;
    if constexpr (IO::writing) {
        if (r.has_eth_ports > 1)
            io.fail("has_eth_ports is " + std::to_string(r.has_eth_ports));
        if (r.eth_ports_count > static_cast<uint32_t>(kMaxPortEntries))
            io.fail(std::to_string(r.eth_ports_count) + " port-table entries");
        if (r.eth_ports_count != 0 && r.eth_ports == nullptr && !null_port_table)
            io.fail("a null port table with entries");
        // Bit 1 is never set. Example: has_eth_ports 1 with three entries packs to 1 | 3 << 2 =
        // 0x0D.
        pt = static_cast<uint8_t>((r.has_eth_ports != 0 ? 1 : 0) | (r.eth_ports_count << 2));
    }
    io.byte(pt);
    // On reading, pt 0x0D gives three entries and has_eth_ports set.
    uint32_t count = static_cast<uint32_t>((pt >> 2) % (kMaxPortEntries + 1));
    EthPort *entries = r.eth_ports;
    if constexpr (!IO::writing) {
        // ports() allocates count zeroed entries owned by the case and points the root's table and
        // count at them.
        entries = c.cfg.ports(count).data();
        r.has_eth_ports = bit(pt, 0) ? io.presence : 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        EthPort &e = entries[i];
        // Four presence flags share one byte. The values that follow are always coded, whether or
        // not their flags are set.
        flags(io, {&e.has_profile_id, &e.has_untag_id, &e.has_state, &e.has_vlan_override});
        io.num(e.profile_id);
        io.num(e.untag_id);
        io.str(e.vlan_members);
        io.num(e.state);
        io.flag(e.vlan_override);
    }
    if constexpr (!IO::writing) {
        // The agent promised a complete record; a null table with entries
        // is what a broken one looks like.
        if (null_port_table && count != 0)
            r.eth_ports = nullptr;
    }

    // Profile table: the entries up to the last one that is not all zeros,
    // then a fill byte for the rest (0: zeros, which end the table).
    uint8_t np = 0;
    if constexpr (IO::writing) {
        // An entry counts as used when any field, even one behind a clear presence flag, is not
        // zero. The trailing zero entries are left out.
        int last = -1;
        for (int i = 0; i < ETH_PROFILE_MAX; ++i)
            if (!zero_profile(r.eth_profiles[i]))
                last = i;
        // The count is one byte, so entry 255 or beyond cannot be described.
        if (last >= 255)
            io.fail("profile table entry 255 in use");
        np = static_cast<uint8_t>(last + 1);
    }
    io.byte(np);
    for (int i = 0; i < np; ++i) {
        EthProfile &p = r.eth_profiles[i];
        // Each entry: entry_flags, three flag bytes for seventeen presence flags, then every value
        // in the listed order.
        io.num(p.entry_flags);
        flags(io, {&p.has_id, &p.has_auth_role, &p.has_type, &p.has_untag_id, &p.has_dvlan,
                   &p.has_role_supplicant, &p.has_authenticator, &p.has_supplicant_acct});
        flags(io, {&p.has_nas_id_type, &p.has_nas_id_delimiter, &p.has_guest_vid, &p.has_access_network_type,
                   &p.role_supplicant.has_mode, &p.authenticator.has_auth_proxy,
                   &p.authenticator.has_acct_proxy, &p.authenticator.has_mac_bypass});
        flags(io, {&p.supplicant_acct.has_acct_proxy});
        io.num(p.id);
        io.num(p.auth_role);
        io.num(p.type);
        io.num(p.untag_id);
        io.str(p.vlan_members);
        io.flag(p.dvlan);
        io.num(p.role_supplicant.mode);
        io.str(p.role_supplicant.user);
        io.str(p.role_supplicant.password);
        io.flag(p.authenticator.auth_proxy);
        io.flag(p.authenticator.acct_proxy);
        io.str(p.authenticator.auth_profile_id);
        io.str(p.authenticator.acct_profile_id);
        io.flag(p.authenticator.mac_bypass);
        io.flag(p.supplicant_acct.acct_proxy);
        io.str(p.supplicant_acct.acct_profile_id);
        io.num(p.nas_id_type);
        io.num(p.nas_id_delimiter);
        io.str(p.user_defined_nas_id);
        io.num(p.guest_vid);
        io.str(p.tunnel_id);
        io.num(p.access_network_type);
    }
    uint8_t fill = 0;
    // The writer always emits 0, so trailing entries stay zero. A nonzero fill on reading sets
    // entry_flags on every later entry: np = 2 with fill 7 gives entries 2 onwards entry_flags 7,
    // a table with no ending entry.
    io.byte(fill);
    if constexpr (!IO::writing) {
        for (int i = np; fill != 0 && i < ETH_PROFILE_MAX; ++i)
            r.eth_profiles[i].entry_flags = fill;
    }

    // AAA profiles: the entries up to the last one in use.
    uint8_t na = 0;
    if constexpr (IO::writing) {
        // The count is one past the last AAA profile in use; unused profiles before it are still
        // written.
        for (int i = 0; i < ETH_AAA_PROFILE_MAX; ++i)
            if (!zero_aaa(r.aaa_profiles[i]))
                na = static_cast<uint8_t>(i + 1);
    }
    io.byte(na);
    // Any byte is accepted on reading. Written counts are already within range, so the modulo
    // leaves them alone.
    na = static_cast<uint8_t>(na % (ETH_AAA_PROFILE_MAX + 1));
    for (int i = 0; i < na; ++i) {
        AaaProfile &a = r.aaa_profiles[i];
        io.str(a.profile_id);
        io.num(a.addr_type);
        for (AaaServer &s : a.servers) {
            io.str(s.addr);
            io.str(s.addr_alt);
            flags(io, {&s.has_port});
            io.num(s.port);
            io.str(s.secret);
        }
    }

    LldpSettings &l = r.lldp;
    // Five flags in one byte, then the two booleans and the two numbers, all always present.
    flags(io, {&r.has_lldp, &l.has_enable, &l.has_mgmt, &l.has_interval, &l.has_holdtime});
    io.flag(l.enable);
    io.flag(l.mgmt);
    io.num(l.interval);
    io.num(l.holdtime);
}

template <class IO>
void codec(IO &io, FuzzCase &c)
{
    // The writer derives the null-table bit from the configuration first, because the header
    // carries that bit ahead of the configuration itself.
    bool null_port_table = false;
    if constexpr (IO::writing) {
        const ConfigRoot &r = c.cfg.root();
        null_port_table = r.eth_ports_count != 0 && r.eth_ports == nullptr;
    }
    header_codec(io, c, null_port_table);
    tunnels_codec(io, c);
    platform_codec(io, c.state);
    config_codec(io, c, null_port_table);
}

// ---- comparison ----------------------------------------------------------------

class Diff {
public:
    // With a null why, only the verdict is kept.
    explicit Diff(std::string *why) : why_(why) {}
    bool ok() const { return ok_; }

    // Comparison stops at the first difference: later calls do nothing, so why names the first
    // differing field in the order the fields are compared.
    template <class T>
    void eq(const char *field, const T &a, const T &b)
    {
        if (ok_ && !(a == b))
            fail(field);
    }

    void text(const char *field, const char *a, const char *b)
    {
        if (!ok_)
            return;
        // Two nulls are equal, but null and "" differ.
        if ((a == nullptr) != (b == nullptr) || (a != nullptr && std::strcmp(a, b) != 0))
            fail(field);
    }

    // A prefix such as "eth_ports[2]." that is put in front of the field name in the report.
    std::string where;

private:
    void fail(const char *field)
    {
        ok_ = false;
        if (why_)
            *why_ = where + field;
    }

    std::string *why_;
    bool ok_ = true;
};

// Every field is compared, including values behind clear presence flags, so two profiles that look
// the same through their flags can still differ.
void cmp_profile(Diff &d, const EthProfile &a, const EthProfile &b)
{
    d.eq("entry_flags", a.entry_flags, b.entry_flags);
    d.eq("has_id", a.has_id, b.has_id);
    d.eq("id", a.id, b.id);
    d.eq("has_auth_role", a.has_auth_role, b.has_auth_role);
    d.eq("auth_role", a.auth_role, b.auth_role);
    d.eq("has_type", a.has_type, b.has_type);
    d.eq("type", a.type, b.type);
    d.eq("has_untag_id", a.has_untag_id, b.has_untag_id);
    d.eq("untag_id", a.untag_id, b.untag_id);
    d.text("vlan_members", a.vlan_members, b.vlan_members);
    d.eq("has_dvlan", a.has_dvlan, b.has_dvlan);
    d.eq("dvlan", a.dvlan, b.dvlan);
    d.eq("has_role_supplicant", a.has_role_supplicant, b.has_role_supplicant);
    d.eq("role_supplicant.has_mode", a.role_supplicant.has_mode, b.role_supplicant.has_mode);
    d.eq("role_supplicant.mode", a.role_supplicant.mode, b.role_supplicant.mode);
    d.text("role_supplicant.user", a.role_supplicant.user, b.role_supplicant.user);
    d.text("role_supplicant.password", a.role_supplicant.password, b.role_supplicant.password);
    d.eq("has_authenticator", a.has_authenticator, b.has_authenticator);
    const Authenticator &x = a.authenticator;
    const Authenticator &y = b.authenticator;
    d.eq("authenticator.has_auth_proxy", x.has_auth_proxy, y.has_auth_proxy);
    d.eq("authenticator.auth_proxy", x.auth_proxy, y.auth_proxy);
    d.eq("authenticator.has_acct_proxy", x.has_acct_proxy, y.has_acct_proxy);
    d.eq("authenticator.acct_proxy", x.acct_proxy, y.acct_proxy);
    d.text("authenticator.auth_profile_id", x.auth_profile_id, y.auth_profile_id);
    d.text("authenticator.acct_profile_id", x.acct_profile_id, y.acct_profile_id);
    d.eq("authenticator.has_mac_bypass", x.has_mac_bypass, y.has_mac_bypass);
    d.eq("authenticator.mac_bypass", x.mac_bypass, y.mac_bypass);
    d.eq("has_supplicant_acct", a.has_supplicant_acct, b.has_supplicant_acct);
    d.eq("supplicant_acct.has_acct_proxy", a.supplicant_acct.has_acct_proxy,
         b.supplicant_acct.has_acct_proxy);
    d.eq("supplicant_acct.acct_proxy", a.supplicant_acct.acct_proxy, b.supplicant_acct.acct_proxy);
    d.text("supplicant_acct.acct_profile_id", a.supplicant_acct.acct_profile_id,
           b.supplicant_acct.acct_profile_id);
    d.eq("has_nas_id_type", a.has_nas_id_type, b.has_nas_id_type);
    d.eq("nas_id_type", a.nas_id_type, b.nas_id_type);
    d.eq("has_nas_id_delimiter", a.has_nas_id_delimiter, b.has_nas_id_delimiter);
    d.eq("nas_id_delimiter", a.nas_id_delimiter, b.nas_id_delimiter);
    d.text("user_defined_nas_id", a.user_defined_nas_id, b.user_defined_nas_id);
    d.eq("has_guest_vid", a.has_guest_vid, b.has_guest_vid);
    d.eq("guest_vid", a.guest_vid, b.guest_vid);
    d.text("tunnel_id", a.tunnel_id, b.tunnel_id);
    d.eq("has_access_network_type", a.has_access_network_type, b.has_access_network_type);
    d.eq("access_network_type", a.access_network_type, b.access_network_type);
}

void cmp_aaa(Diff &d, const AaaProfile &a, const AaaProfile &b)
{
    d.text("profile_id", a.profile_id, b.profile_id);
    d.eq("addr_type", a.addr_type, b.addr_type);
    // Every server slot is compared, used or not.
    for (int k = 0; k < ETH_AAA_SERVER_MAX; ++k) {
        const AaaServer &x = a.servers[k];
        const AaaServer &y = b.servers[k];
        d.text("servers.addr", x.addr, y.addr);
        d.text("servers.addr_alt", x.addr_alt, y.addr_alt);
        d.eq("servers.has_port", x.has_port, y.has_port);
        d.eq("servers.port", x.port, y.port);
        d.text("servers.secret", x.secret, y.secret);
    }
}

// Equal to a value-initialized profile. A profile holding "" where the zero profile has null is
// not zero.
bool zero_profile(const EthProfile &p)
{
    static const EthProfile zero{};
    Diff d(nullptr);
    cmp_profile(d, p, zero);
    return d.ok();
}

bool zero_aaa(const AaaProfile &a)
{
    static const AaaProfile zero{};
    Diff d(nullptr);
    cmp_aaa(d, a, zero);
    return d.ok();
}

} // namespace

// ---- OwnedConfig -------------------------------------------------------------

OwnedConfig::OwnedConfig() : root_(std::make_unique<ConfigRoot>()) {}

// A nullopt becomes a null pointer. Otherwise the text is copied into a NUL-terminated block owned
// by strings_. The heap block stays where it is when the vector grows, so earlier pointers stay
// valid. A text with NUL bytes is kept whole but reads as a C string up to the first one.
char *OwnedConfig::text(const std::optional<std::string> &s)
{
    if (!s)
        return nullptr;
    auto block = std::make_unique<char[]>(s->size() + 1);
    std::memcpy(block.get(), s->data(), s->size());
    block[s->size()] = '\0';
    return strings_.emplace_back(std::move(block)).get();
}

std::vector<EthPort> &OwnedConfig::ports(std::size_t n)
{
    // Replaces any earlier entries, and the root's pointer and count are reset to match. Zero
    // entries give a null table.
    ports_.assign(n, EthPort{});
    root_->eth_ports_count = static_cast<uint32_t>(n);
    root_->eth_ports = n != 0 ? ports_.data() : nullptr;
    return ports_;
}

// ---- entry points ----------------------------------------------------------------

std::unique_ptr<FuzzCase> decode(const uint8_t *data, std::size_t size)
{
    // The case is made first because the reader stores configuration strings in the case's
    // OwnedConfig.
    auto c = std::make_unique<FuzzCase>();
    Reader r(data, size, c->cfg);
    codec(r, *c);
    return c;
}

bool encode(const FuzzCase &c, std::vector<uint8_t> *out, std::string *why)
{
    // Cleared first. After a failure the vector still holds the bytes written so far.
    out->clear();
    Writer w(*out);
    // The writer only reads the case; the codec's signature is shared.
    codec(w, const_cast<FuzzCase &>(c));
    if (!w.error.empty()) {
        if (why)
            *why = w.error;
        return false;
    }
    return true;
}

// Fields are compared in order: AAA profiles, the port table, LLDP, then profiles. Stopping at the
// first difference, why gets its path, such as "eth_profiles[3].id".
bool same_config(const ConfigRoot &a, const ConfigRoot &b, std::string *why)
{
    Diff d(why);
    for (int i = 0; i < ETH_AAA_PROFILE_MAX && d.ok(); ++i) {
        d.where = "aaa_profiles[" + std::to_string(i) + "].";
        cmp_aaa(d, a.aaa_profiles[i], b.aaa_profiles[i]);
    }
    d.where = "";
    d.eq("has_eth_ports", a.has_eth_ports, b.has_eth_ports);
    d.eq("eth_ports_count", a.eth_ports_count, b.eth_ports_count);
    // Whether each table is null is compared on its own; entries are compared only when both
    // tables exist.
    d.eq("eth_ports is null", a.eth_ports == nullptr, b.eth_ports == nullptr);
    for (uint32_t i = 0; d.ok() && a.eth_ports && b.eth_ports && i < a.eth_ports_count; ++i) {
        const EthPort &x = a.eth_ports[i];
        const EthPort &y = b.eth_ports[i];
        d.where = "eth_ports[" + std::to_string(i) + "].";
        d.eq("has_profile_id", x.has_profile_id, y.has_profile_id);
        d.eq("profile_id", x.profile_id, y.profile_id);
        d.eq("has_untag_id", x.has_untag_id, y.has_untag_id);
        d.eq("untag_id", x.untag_id, y.untag_id);
        d.text("vlan_members", x.vlan_members, y.vlan_members);
        d.eq("has_state", x.has_state, y.has_state);
        d.eq("state", x.state, y.state);
        d.eq("has_vlan_override", x.has_vlan_override, y.has_vlan_override);
        d.eq("vlan_override", x.vlan_override, y.vlan_override);
    }
    d.where = "lldp.";
    d.eq("has_lldp", a.has_lldp, b.has_lldp);
    d.eq("has_enable", a.lldp.has_enable, b.lldp.has_enable);
    d.eq("enable", a.lldp.enable, b.lldp.enable);
    d.eq("has_mgmt", a.lldp.has_mgmt, b.lldp.has_mgmt);
    d.eq("mgmt", a.lldp.mgmt, b.lldp.mgmt);
    d.eq("has_interval", a.lldp.has_interval, b.lldp.has_interval);
    d.eq("interval", a.lldp.interval, b.lldp.interval);
    d.eq("has_holdtime", a.lldp.has_holdtime, b.lldp.has_holdtime);
    d.eq("holdtime", a.lldp.holdtime, b.lldp.holdtime);
    for (int i = 0; i < ETH_PROFILE_MAX && d.ok(); ++i) {
        d.where = "eth_profiles[" + std::to_string(i) + "].";
        cmp_profile(d, a.eth_profiles[i], b.eth_profiles[i]);
    }
    return d.ok();
}

namespace {

// Quotes a C string. Bytes outside printable ASCII are shown as \xNN, so a tab shows as \x09. Only
// the first 60 characters are kept, followed by the full length when the text is longer. A null
// pointer shows as null.
std::string show(const char *s)
{
    if (s == nullptr)
        return "null";
    std::string out = "\"";
    const std::size_t n = std::strlen(s);
    for (std::size_t i = 0; i < n && i < 60; ++i) {
        const auto u = static_cast<unsigned char>(s[i]);
        if (u < 0x20 || u >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += s[i];
        }
    }
    if (n > 60)
        out += "...(" + std::to_string(n) + ")";
    return out + "\"";
}

std::string show(const std::string &s) { return show(s.c_str()); }

// Shows "-" when the presence flag is clear, so hidden values stay out of the report.
template <class T>
std::string opt(pb_bool has, T v)
{
    return has ? std::to_string(static_cast<long long>(v)) : std::string("-");
}

std::string show_opt(const std::optional<int> &v) { return v ? std::to_string(*v) : std::string("unset"); }

} // namespace

// Writes a multi-line report of the case: the transaction, the fault, the tunnel slots, the
// platform and its ports, then the configuration tables.
std::string describe(const FuzzCase &c)
{
    std::ostringstream o;
    const ConfigRoot &r = c.cfg.root();
    o << "transaction: data_type " << c.data_type << ", gateway " << c.is_gateway_ap << ", handle "
      << (c.null_handle ? "null" : "set") << ", tunnel_info " << (c.no_tunnel_info ? "null" : "set")
      << ", changed " << c.changed_before << ", restart_flags " << c.restart_flags_before << "\n";
    if (c.fault)
        o << "fault: " << c.fault->fn << " #" << c.fault->nth << " = " << c.fault->value << "\n";
    else
        o << "fault: none\n";
    for (int s = 0; s < ETH_TUNNEL_SLOTS; ++s)
        o << "tunnel slot " << s << ": "
          << show(std::string(c.tunnels.tunnel_ids[s], strnlen(c.tunnels.tunnel_ids[s], ETH_TUNNEL_ID_LEN)))
          << "\n";

    const kvdsim::ApState &st = c.state;
    o << "platform: base_mac " << show(st.base_mac) << ", wan_detect_mode " << show_opt(st.wan_detect_mode)
      << ", lldp " << st.lldp.enabled << "/" << show_opt(st.lldp.interval) << "/"
      << show_opt(st.lldp.holdtime) << "/" << show_opt(st.lldp.mgmt) << ", mesh " << st.mesh.enabled << " "
      << show(st.mesh.iface) << " dnscache " << st.mesh.dnscache << "\n";
    for (std::size_t i = 0; i < st.ports.size(); ++i) {
        const kvdsim::Port &p = st.ports[i];
        const kvdsim::Dot1x &d = p.dot1x;
        o << "  port " << i << " " << show(p.name) << " state " << p.state << " vlan " << p.vlan.bridge << "/"
          << p.vlan.type << "/" << p.vlan.untag_id << "/" << show(p.vlan.members) << " attached "
          << show_opt(p.attached_bridge) << " dnscache " << p.dnscache << " lldp " << p.lldp << " 1x role "
          << d.role << " bypass " << d.mac_bypass << " aware " << d.vlan_aware << " id " << d.profile_id
          << " guest " << d.guest_vid << " nas " << d.nas_id_type << "/" << show(d.nas_id) << "/"
          << d.nas_id_delimiter << " eap " << show(d.eap_identity) << "/" << show(d.eap_password) << "\n";
        for (int k = 0; k < KVD_AAA_SERVERS; ++k) {
            const kvdsim::Server &a = d.auth_servers[static_cast<std::size_t>(k)];
            const kvdsim::Server &b = d.acct_servers[static_cast<std::size_t>(k)];
            // Server pairs that are entirely default are left out.
            if (a == kvdsim::Server{} && b == kvdsim::Server{})
                continue;
            o << "    servers[" << k << "] auth " << show(a.addr) << ":" << a.port << " " << show(a.secret)
              << " acct " << show(b.addr) << ":" << b.port << " " << show(b.secret) << "\n";
        }
    }

    o << "config: has_eth_ports " << int(r.has_eth_ports) << ", count " << r.eth_ports_count
      << (r.eth_ports == nullptr ? " (null table)" : "") << "\n";
    // Entries are listed only when the table pointer is non-null, even when the count is not zero.
    for (uint32_t i = 0; r.eth_ports && i < r.eth_ports_count; ++i) {
        const EthPort &e = r.eth_ports[i];
        o << "  eth_ports[" << i << "] profile " << opt(e.has_profile_id, e.profile_id) << " untag "
          << opt(e.has_untag_id, e.untag_id) << " members " << show(e.vlan_members) << " state "
          << opt(e.has_state, e.state) << " override " << int(e.has_vlan_override) << "/"
          << int(e.vlan_override) << "\n";
    }
    int without_id = 0;
    for (int i = 0; i < ETH_PROFILE_MAX; ++i) {
        const EthProfile &p = r.eth_profiles[i];
        // As in the configuration, the first entry with zero entry_flags ends the listing.
        if (p.entry_flags == 0) {
            o << "  eth_profiles[" << i << "] ends the table\n";
            break;
        }
        // A long run of entries without an id (a filled table) is summed up.
        if (!p.has_id && i >= 16) {
            ++without_id;
            continue;
        }
        o << "  eth_profiles[" << i << "] flags " << p.entry_flags << " id " << opt(p.has_id, p.id)
          << " role " << opt(p.has_auth_role, p.auth_role) << " type " << opt(p.has_type, p.type) << " untag "
          << opt(p.has_untag_id, p.untag_id) << " members " << show(p.vlan_members) << " dvlan "
          << opt(p.has_dvlan, p.dvlan) << " guest " << opt(p.has_guest_vid, p.guest_vid) << " ant "
          << opt(p.has_access_network_type, p.access_network_type) << " tunnel " << show(p.tunnel_id)
          << " nas " << opt(p.has_nas_id_type, p.nas_id_type) << "/" << show(p.user_defined_nas_id) << "/"
          << opt(p.has_nas_id_delimiter, p.nas_id_delimiter);
        if (p.has_role_supplicant)
            o << " supplicant " << opt(p.role_supplicant.has_mode, p.role_supplicant.mode) << " "
              << show(p.role_supplicant.user) << " " << show(p.role_supplicant.password);
        if (p.has_authenticator) {
            const Authenticator &a = p.authenticator;
            o << " auth proxy " << opt(a.has_auth_proxy, a.auth_proxy) << "/"
              << opt(a.has_acct_proxy, a.acct_proxy) << " ids " << show(a.auth_profile_id) << "/"
              << show(a.acct_profile_id) << " bypass " << opt(a.has_mac_bypass, a.mac_bypass);
        }
        if (p.has_supplicant_acct)
            o << " supplicant_acct " << opt(p.supplicant_acct.has_acct_proxy, p.supplicant_acct.acct_proxy)
              << " " << show(p.supplicant_acct.acct_profile_id);
        o << "\n";
    }
    if (without_id != 0)
        o << "  (" << without_id << " more entries in use without an id)\n";
    for (int i = 0; i < ETH_AAA_PROFILE_MAX; ++i) {
        const AaaProfile &a = r.aaa_profiles[i];
        // Unused AAA profiles are skipped, though a used one after them is still shown.
        if (zero_aaa(a))
            continue;
        o << "  aaa_profiles[" << i << "] " << show(a.profile_id) << " addr_type " << a.addr_type;
        for (const AaaServer &s : a.servers)
            o << " {" << show(s.addr) << " " << show(s.addr_alt) << " " << opt(s.has_port, s.port) << " "
              << show(s.secret) << "}";
        o << "\n";
    }
    const LldpSettings &l = r.lldp;
    // A configuration without LLDP still shows its values, marked as absent.
    o << "  lldp " << (r.has_lldp ? "" : "(absent) ") << "enable " << opt(l.has_enable, l.enable) << " mgmt "
      << opt(l.has_mgmt, l.mgmt) << " interval " << opt(l.has_interval, l.interval) << " holdtime "
      << opt(l.has_holdtime, l.holdtime) << "\n";
    return o.str();
}

} // namespace ethfuzz
