// Simulator instances: the model's factory state, the handle, the thread
// binding and fault injection.
#include "sim_internal.h"

namespace kvdsim {

namespace {
thread_local Simulator *bound = nullptr;
} // namespace

ApState ApState::factory(int nports)
{
    ApState st;
    for (int i = 0; i < nports; ++i) {
        Port p;
        p.name = "eth" + std::to_string(i);
        st.ports.push_back(std::move(p));
    }
    return st;
}

Arg Arg::num(long long v)
{
    Arg a;
    a.kind = Kind::Int;
    a.i = v;
    return a;
}

Arg Arg::str(std::string_view v)
{
    Arg a;
    a.kind = Kind::Str;
    a.s = std::string(v);
    return a;
}

Arg Arg::of(std::vector<Arg> v)
{
    Arg a;
    a.kind = Kind::List;
    a.list = std::move(v);
    return a;
}

Simulator::Simulator(ApState state) : state_(std::move(state)), impl_(new Impl(*this)) {}

Simulator::~Simulator()
{
    // Best effort against a handle kept past this point: until the memory is
    // reused, its tag no longer matches.
    impl_->session.tag = 0;
    impl_->session.sim = nullptr;
    if (bound == this)
        bound = nullptr;
    delete impl_;
}

KvdHandle Simulator::handle() { return &impl_->session; }

bool CallRecorder::take_fault(std::string_view fn, int *value)
{
    ++calls_;
    bool hit = false;
    for (Armed &a : faults_) {
        if (a.fired || (a.fault.fn != "*" && a.fault.fn != fn))
            continue;
        if (++a.seen == a.fault.nth && !hit) {
            a.fired = true;
            a.call = trace_.size() + 1;
            hit = true;
            *value = a.fault.value;
        }
    }
    return hit;
}

std::size_t CallRecorder::faults_fired() const
{
    return static_cast<std::size_t>(
        std::count_if(faults_.begin(), faults_.end(), [](const Armed &a) { return a.fired; }));
}

void bind_thread(Simulator *sim) { bound = sim; }

Simulator *thread_simulator() { return bound; }

} // namespace kvdsim
