// PLATFORM.json's schema and the simulator's access-point model, both ways.
#ifndef ETHCFG_PLATFORM_STATE_H
#define ETHCFG_PLATFORM_STATE_H

#include <string>

#include "kvd_sim.h"
#include "platform_schema.pb.h"

namespace ethcfg {

// Absent keys take the factory defaults; without a "ports" key the access
// point has four ports eth0..eth3. InputError naming file for values the
// model cannot hold.
kvdsim::ApState to_ap_state(const schema::Platform &msg, bool ports_listed, const std::string &file);

// Every key set; an unset value becomes null.
schema::Platform to_platform(const kvdsim::ApState &state);

// Secrets (RADIUS shared secrets, the EAP password) that are not empty
// become "******".
void mask_secrets(schema::Platform &msg);

} // namespace ethcfg

#endif
