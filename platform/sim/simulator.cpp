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

void Simulator::add_fault(const Fault &fault) { impl_->faults.push_back(Impl::Armed{fault}); }

void Simulator::clear_faults() { impl_->faults.clear(); }

void bind_thread(Simulator *sim) { bound = sim; }

Simulator *thread_simulator() { return bound; }

} // namespace kvdsim
