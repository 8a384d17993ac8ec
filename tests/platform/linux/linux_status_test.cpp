// What `ethcfg status` reads of the daemons' own words to tell that a
// port's clients cannot be checked: hostapd's log and RADIUS counters, and
// the authorizer's log, as the daemons write them; and how those logs are
// read from the state directory.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "status_log.h"
#include "status_radius.h"
#include "temp_dir.h"

namespace {

// One case shared by the bind and MAC bypass tests: a log, the port asked about, and the reason
// text expected back, where an empty reason means the port has nothing to report.
struct BindCase {
    const char *what;
    std::string log;
    std::string port;
    std::string reason;
};

// A bind failure line names no port, so it counts against whichever port's server choice came last
// before it. In "another port's failure" the failure follows eth2's choice, so eth2 gets the
// reason and eth1 gets empty. In "failed, then a later choice bound" eth1 chooses again after the
// failure, which clears it. "th1" must not match eth1's lines.
TEST(StatusRadius, BindFailureAfterThePortsLastServerChoice)
{
    // Log lines in the timestamp-prefixed form hostapd writes; the two choices differ only in the
    // port name.
    const std::string chose1 = "1797192401.467298: eth1: RADIUS Authentication server 198.18.1.2:1812\n";
    const std::string chose2 = "1797192401.467298: eth2: RADIUS Authentication server 198.18.1.2:1812\n";
    const std::string failed = "1797192401.467486: bind[radius]: Cannot assign requested address\n";
    const std::string enabled = "1797192401.467870: eth1: interface state UNINITIALIZED->ENABLED\n";
    const std::vector<BindCase> cases = {
        {"bind failed", chose1 + failed + enabled, "eth1", "Cannot assign requested address"},
        {"bound", chose1 + enabled, "eth1", ""},
        {"another port's failure", chose1 + enabled + chose2 + failed, "eth1", ""},
        {"that port itself", chose1 + enabled + chose2 + failed, "eth2", "Cannot assign requested address"},
        {"failed, then a later choice bound", chose1 + failed + chose1 + enabled, "eth1", ""},
        {"a port never added", chose1 + failed, "eth3", ""},
        {"a name that only ends like the port", chose1 + failed, "th1", ""},
        {"no log", "", "eth1", ""},
    };
    // The `what` label names the failing case in the test output.
    for (const BindCase &c : cases)
        EXPECT_EQ(kvdlinux::status::radius_bind_failure(c.log, c.port), c.reason) << c.what;
}

// Builds one server block of hostapd's RADIUS client counters as key=value lines. Index, port
// 1812, round-trip time and pending requests are the same in every block, so only the six counters
// passed in tell the cases apart.
std::string server(const char *addr, int requests, int retransmissions, int accepts, int rejects,
                   int challenges, int timeouts)
{
    return std::string("radiusAuthServerIndex=1\nradiusAuthServerAddress=") + addr +
           "\nradiusAuthClientServerPortNumber=1812\nradiusAuthClientRoundTripTime=0\n" +
           "radiusAuthClientAccessRequests=" + std::to_string(requests) +
           "\nradiusAuthClientAccessRetransmissions=" + std::to_string(retransmissions) +
           "\nradiusAuthClientAccessAccepts=" + std::to_string(accepts) +
           "\nradiusAuthClientAccessRejects=" + std::to_string(rejects) +
           "\nradiusAuthClientAccessChallenges=" + std::to_string(challenges) +
           "\nradiusAuthClientPendingRequests=1\nradiusAuthClientTimeouts=" + std::to_string(timeouts) + "\n";
}

TEST(StatusRadius, SilentServersAreThoseAskedThatNeverAnswered)
{
    // The line that comes before the server blocks; a MIB holding only this line has no RADIUS
    // servers and so no silent ones.
    const std::string head = "dot1xPaeSystemAuthControl=enabled\n";
    struct Case {
        const char *what;
        std::string mib;
        std::vector<std::string> silent;
    };
    const std::vector<Case> cases = {
        {"never asked", head + server("198.18.1.2", 0, 0, 0, 0, 0, 0), {}},
        {"asked, not yet waited for", head + server("198.18.1.2", 1, 0, 0, 0, 0, 0), {}},
        {"asked and retransmitted",
         head + server("198.18.1.2", 3, 2, 0, 0, 0, 0),
         {"198.18.1.2:1812 answered none of 3 requests"}},
        {"timed out",
         head + server("198.18.1.2", 4, 0, 0, 0, 0, 1),
         {"198.18.1.2:1812 answered none of 4 requests"}},
        {"challenged", head + server("198.18.1.2", 3, 2, 0, 0, 1, 0), {}},
        {"rejected", head + server("198.18.1.2", 3, 2, 0, 1, 0, 0), {}},
        {"the second of two",
         head + server("198.18.1.2", 5, 1, 2, 0, 2, 0) + server("198.18.1.3", 2, 3, 0, 0, 0, 0),
         {"198.18.1.3:1812 answered none of 2 requests"}},
        {"no RADIUS client", head, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kvdlinux::status::silent_servers(c.mib), c.silent) << c.what;
}

// Only the port's latest MAC bypass verdict decides. An accepted or refused line after "not
// checked" clears it. When "not checked" is the last verdict, the reason returned is the text
// after "not checked: ".
TEST(StatusRadius, MacBypassUnansweredByItsLastVerdict)
{
    const std::string unanswered =
        "eth-portauth: eth1: MAC bypass: 02:00:00:00:00:01 not checked: no RADIUS server answers\n";
    const std::string accepted = "eth-portauth: eth1: MAC bypass: 02:00:00:00:00:01 accepted for 3600 s\n";
    const std::string refused = "eth-portauth: eth1: MAC bypass: 02:00:00:00:00:02 refused\n";
    const std::string other =
        "eth-portauth: eth2: MAC bypass: 02:00:00:00:00:03 not checked: RADIUS request failed\n";
    const std::vector<BindCase> cases = {
        {"unanswered", accepted + unanswered, "eth1", "no RADIUS server answers"},
        {"answered since", unanswered + accepted, "eth1", ""},
        {"refused since", unanswered + refused, "eth1", ""},
        {"another port's", accepted + other, "eth1", ""},
        {"that port", accepted + other, "eth2", "RADIUS request failed"},
        {"no request", "", "eth1", ""},
    };
    for (const BindCase &c : cases)
        EXPECT_EQ(kvdlinux::status::mab_unanswered(c.log, c.port), c.reason) << c.what;
}

// A log is read through the state directory's descriptor: its last MiB, and
// nothing through a link planted at its name or from no directory at all.
TEST(StatusLog, TheTailOfALogOfTheOpenDirectory)
{
    const TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string line = "hostapd: eth1: RADIUS Authentication server 198.18.1.2:1812\n";
    std::string big;
    // Grows the log until it is just over 1 MiB, so the expected tail of exactly 1 << 20 bytes is
    // a cut partway into the file, possibly in the middle of a line.
    while (big.size() < (1U << 20) + 4096)
        big += line;
    std::ofstream(dir.file("small.log")) << line;
    std::ofstream(dir.file("big.log")) << big;
    std::ofstream(dir.file("elsewhere")) << line;
    // The link points at a readable file in the same directory, so an empty result shows the link
    // was refused, not that its target was missing.
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("planted.log").c_str()), 0);
    // log_tail resolves names against this descriptor, not the path; it is closed after the cases
    // run.
    const int dirfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);

    struct TailCase {
        const char *what;
        int dirfd;
        std::string name;
        std::string tail;
    };
    // A dirfd of -1 stands for no open state directory and must yield an empty tail even for a
    // file that exists.
    const std::vector<TailCase> cases = {
        {"a small log whole", dirfd, "small.log", line},
        {"a large one's last MiB", dirfd, "big.log", big.substr(big.size() - (1U << 20))},
        {"no log", dirfd, "none.log", ""},
        {"a symlink at its name", dirfd, "planted.log", ""},
        {"a name with a slash", dirfd, "../small.log", ""},
        {"no directory", -1, "small.log", ""},
    };
    for (const TailCase &c : cases)
        EXPECT_EQ(kvdlinux::status::log_tail(c.dirfd, c.name), c.tail) << c.what;
    (void)::close(dirfd);
}

} // namespace
