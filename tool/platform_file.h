// PLATFORM.json on disk: reading it, and writing the state after a run.
#ifndef ETHCFG_PLATFORM_FILE_H
#define ETHCFG_PLATFORM_FILE_H

#include <string>

#include "kvd_sim.h"

namespace ethcfg {

// InputError when unreadable or not fitting the schema.
kvdsim::ApState load_platform(const std::string &path);

// The whole state, every key written (each field of the state is set),
// secrets included, as JSON text.
std::string platform_json(const kvdsim::ApState &state);

// Writes a platform file in one step: the destination is claimed before
// the run (so a bad path is refused up front) and replaced at commit. The
// file holds secrets in clear, so only its owner may read it.
class PlatformFileWriter {
public:
    explicit PlatformFileWriter(std::string path); // InputError when it cannot be created
    ~PlatformFileWriter();
    PlatformFileWriter(const PlatformFileWriter &) = delete;
    PlatformFileWriter &operator=(const PlatformFileWriter &) = delete;

    // false with a message in *error when writing fails.
    bool commit(const kvdsim::ApState &state, std::string *error);

private:
    std::string path_;
    std::string temp_;
    int fd_ = -1;
};

} // namespace ethcfg

#endif
