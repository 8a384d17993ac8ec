/*
 * Control side of the simulated system manager: a stateful model of one
 * access point per Simulator, a record of every call made into it, and
 * fault injection. The kvd_* calls themselves are declared in kvd.h.
 */
#ifndef KVD_SIM_H
#define KVD_SIM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dot1x_model.h"
#include "kvd.h"
#include "port_model.h"

namespace kvdsim {

using Server = platform_common::AaaServer;
using Dot1x = platform_common::Dot1x;

using Vlan = platform_common::Vlan;
using Lldp = platform_common::Lldp;

struct Port {
    std::string name;
    int state = 1;
    Vlan vlan;
    // Nonzero: the bridge the interface is attached to; 0: the tuple's
    // bridge applies; unset: the attached-bridge read reports KVD_NOT_SET.
    std::optional<int> attached_bridge = 0;
    int dnscache = 0;
    int lldp = 0; // per-port LLDP switch
    Dot1x dot1x;
    bool operator==(const Port &) const = default;
};

struct Mesh {
    int enabled = 0;
    std::string iface = "wlan2"; // real interface behind "meshu"; "" makes the lookup fail
    int dnscache = 0;
    bool operator==(const Mesh &) const = default;
};

struct ApState {
    std::string base_mac = "00:11:22:33:44:55";
    std::optional<int> wan_detect_mode = 0;
    Lldp lldp;
    Mesh mesh;
    std::vector<Port> ports;
    bool operator==(const ApState &) const = default;

    // An access point of n ports eth0..eth<n-1> at factory defaults.
    static ApState factory(int nports = 4);
};

// One recorded argument: a number, a text, or a list (the AAA arrays).
struct Arg {
    enum class Kind { Int, Str, List };
    Kind kind = Kind::Int;
    long long i = 0;
    std::string s;
    std::vector<Arg> list;

    static Arg num(long long v);
    static Arg str(std::string_view v);
    static Arg of(std::vector<Arg> v);
    bool operator==(const Arg &) const = default;
};

// A call: its input arguments after the handle, in C order, out-parameters
// left out and buffer sizes kept; and its result.
struct Call {
    std::string fn;
    std::vector<Arg> args;
    int ret = 0;
    bool operator==(const Call &) const = default;
};

// kvd_if_setVlanConfig("eth1", 0, 1, 10, "1,10-20") = 0
std::string format_call(const Call &call);
// Calls that change platform state (the set* and pset* family).
bool is_write(std::string_view fn);
// Every kvd_* function the library provides.
const std::vector<std::string> &function_names();

// The nth call (from 1) of fn ("*" for any function) returns value and
// changes nothing, out-parameters included.
// Calls are counted per fault from the moment it is added: add_fault({fn,
// 2, -5}) takes over the second call of fn made after it. A fault fires
// once; clear_faults() drops every fault, fired or not. A faulted call still
// counts in call_count() and is recorded with the fault's value.
struct Fault {
    std::string fn;
    int nth = 1;
    int value = -1;
};

// The calls a platform was asked, with faults armed against them by the
// rules above. The simulator keeps one; a tool that stands in front of
// another platform keeps its own, so both record and fault alike.
class CallRecorder {
public:
    struct Armed {
        Fault fault;
        int seen = 0; // matching calls since the fault was added
        bool fired = false;
        std::size_t call = 0; // when fired: its place in the trace, from 1
    };

    // Counts the call; true when an armed fault takes it over, with its value.
    bool take_fault(std::string_view fn, int *value);
    void record(Call &&call) { trace_.push_back(std::move(call)); }

    const std::vector<Call> &trace() const { return trace_; }
    void clear_trace() { trace_.clear(); }
    // Calls counted so far, faulted ones included.
    std::size_t call_count() const { return calls_; }
    void add_fault(const Fault &fault) { faults_.push_back(Armed{fault, 0, false, 0}); }
    void clear_faults() { faults_.clear(); }
    const std::vector<Armed> &faults() const { return faults_; }
    std::size_t faults_fired() const;

private:
    std::vector<Call> trace_;
    std::vector<Armed> faults_;
    std::size_t calls_ = 0;
};

class Simulator {
public:
    explicit Simulator(ApState state = ApState::factory());
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // The handle that names this instance in kvd_* calls, while it lives.
    // Calls given a null or misaligned handle fail (is* reads return 0).
    KvdHandle handle();

    ApState &state() { return state_; }
    const ApState &state() const { return state_; }

    const std::vector<Call> &trace() const { return calls_.trace(); }
    void clear_trace() { calls_.clear_trace(); }
    void set_recording(bool on) { recording_ = on; }
    bool recording() const { return recording_; }
    // Calls made so far, recorded or not.
    std::size_t call_count() const { return calls_.call_count(); }

    void add_fault(const Fault &fault) { calls_.add_fault(fault); }
    void clear_faults() { calls_.clear_faults(); }

    // Runs a recorded call again against this instance (with its handle
    // where the call takes one); out-values are discarded.
    // Throws std::invalid_argument for an unknown function or arguments of
    // the wrong shape.
    int replay(const Call &call);

    // Implementation hooks for the kvd_* entry points.
    struct Impl;
    Impl &impl() { return *impl_; }

private:
    ApState state_;
    CallRecorder calls_;
    bool recording_ = true;
    Impl *impl_;
    friend struct Impl;
};

// The instance used by the calls that take no handle (kvd_eth_getPort2Eth,
// kvd_if_isNameEth, kvd_bsp_getMACBase), bound per thread.
void bind_thread(Simulator *sim);
Simulator *thread_simulator();

class ThreadBinding {
public:
    explicit ThreadBinding(Simulator &sim) : prev_(thread_simulator()) { bind_thread(&sim); }
    ~ThreadBinding() { bind_thread(prev_); }
    ThreadBinding(const ThreadBinding &) = delete;
    ThreadBinding &operator=(const ThreadBinding &) = delete;

private:
    Simulator *prev_;
};

} // namespace kvdsim

#endif
