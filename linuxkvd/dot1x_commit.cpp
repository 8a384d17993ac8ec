// 802.1X at commit: nothing yet (see dot1x_commit.h).
#include "dot1x_commit.h"

namespace kvdlinux {

int commit_dot1x(Host & /*host*/, std::string * /*err*/) { return 0; }

void down_dot1x(const std::string & /*state_dir*/) {}

} // namespace kvdlinux
