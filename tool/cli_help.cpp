/*
 * Builds the text printed after each subcommand's help: the files it reads, the input limits,
 * faults, secrets and exit statuses. Shared fragments (the CONFIG, PLATFORM and HOST descriptions,
 * the exit-2 entry and the limits paragraph) are joined into one footer per subcommand, so editing
 * a fragment changes every footer that includes it. The limits paragraph is computed from
 * kMaxFileBytes and kMaxJsonDepth, so the help follows those constants. Each function returns a
 * new string and no state is shared between calls.
 */
#include "cli_help.h"

#include <algorithm>

#include "json_input.h"

namespace ethcfg {

namespace {

// The size is shifted down to whole MiB and so rounds down: 2 << 20 bytes prints "2", but a limit
// of 2.5 MiB would also print "2".
std::string limits()
{
    return "  Input files larger than " + std::to_string(kMaxFileBytes >> 20) +
           " MiB, or with arrays and objects nested more than " + std::to_string(kMaxJsonDepth) +
           "\n  levels deep, are refused; malformed JSON is reported with its line and column.\n";
}

// Starts with a newline so that, after "\nFiles:", the CONFIG entry begins on its own line.
// kPlatform and kHost have no leading newline and rely on the fragment before them ending in one,
// so the order kConfig, kPlatform, kHost matters.
const char *const kConfig = R"(
  CONFIG    The Ethernet area of the configuration as JSON; the keys are the
            record's field names (docs/config.md has each key). A file named
            *.pb or *.binpb is read as the binary Protocol Buffers encoding of
            the same schema; there an empty port table cannot be told from
            none and reads as none.
)";

// The continuation lines are indented to the twelfth column, matching kConfig and kHost, so the
// entries line up when joined.
const char *const kPlatform = R"(  PLATFORM  The simulated access point as JSON. Every key is optional and
            takes the factory default; without "ports" there are four ports
            eth0..eth3. null for wan_detect_mode, lldp.interval, lldp.holdtime,
            lldp.mgmt or attached_bridge models a value the platform has unset.
            Without --platform the built-in 4-port access point is used.
)";

const char *const kHost = R"(  HOST      A Linux host as JSON: {"state_dir": PATH, "ports": ["eth0", ...]}
            and optionally "bridges" (bridge number to Linux bridge name),
            "base_mac" and "wan_detect_mode". ethcfg acts in the network
            namespace it runs in, through linux/libkvd.so beside it.
            platform/linux/README.md has every key and what each value means.
)";

// The 2 entry ends with its own newline. apply and down append an indented line right after it,
// which reads as a continuation of this entry.
const char *const kInputExit = R"(  2  unusable input, or a host that cannot be opened (a message on stderr
     names the file and what is wrong); nothing is run
)";

} // namespace

// Unlike the other footers, this is a single literal built from no shared fragment. It only
// summarizes each subcommand's statuses and points to that subcommand's --help.
std::string main_footer()
{
    return R"(
Exit status (ethcfg SUBCOMMAND --help has each subcommand's files and details):
  validate  0 every value usable, 4 values the apply would refuse or skip,
            2 unusable input
  plan      0 the apply would succeed, 1 it would fail, 2 unusable input,
            3 with --detailed-exitcode: it would succeed and change something
  apply     0 the plug-in returned 0, 1 it or the host's commit failed,
            2 unusable input
  status    0 nothing wrong, 1 problems (listed), 2 unusable HOST.json
  down      0 stopped, 2 unusable HOST.json or stopping failed
  lock      0 the ports are closed, 1 a port could not be closed,
            2 unusable HOST.json
)";
}

std::string apply_footer()
{
    // The literal that follows kHost is indented to the description column, so apply's notes read
    // as part of the HOST entry rather than as a new one.
    return std::string("\nFiles:") + kConfig + kPlatform + kHost +
           R"(            apply first checks that it can change the host (CAP_NET_ADMIN,
            a state_dir short enough for its control sockets, the daemons'
            programs installed; else exit 2, nothing written), changes the
            host, then starts or reconfigures its daemons once, and lists
            what it did to the host.
  --write-platform OUT.json writes the complete state after the run in the
            PLATFORM format, every key and every secret in clear, so it can be
            fed back with --platform; the file is readable by its owner only.
)" + limits() +
           R"(
Faults:
  --fail FN[#N][=VALUE] makes the N-th call (default 1) of platform function
  FN (a kvd_* name, or * for any function) return VALUE (default -1) and
  change nothing. Give it once per fault. The report names each fault that
  fired ("injected: FN#N → VALUE") and warns about one that never did.

Secrets:
  RADIUS shared secrets and the EAP password print as ****** in the report,
  the platform calls and the --json document, unless --show-secrets is
  given. An empty secret prints as "".

Exit status:
  0  the plug-in returned 0 (and the host's commit worked)
  1  the plug-in returned nonzero, or the host's commit failed
)" + kInputExit +
           R"(     (also a host that apply may not change: no CAP_NET_ADMIN, a state_dir
     too long for its sockets, a daemon not installed)
)";
}

// The 3 entry comes after kInputExit, so the statuses print in order 0, 1, 2, 3.
std::string plan_footer()
{
    return std::string("\nFiles:") + kConfig + kPlatform + kHost +
           R"(            plan opens the host as a dry run: the same checks of every
            value, the same notices, and the host actions the apply would
            take; nothing is written or started.
)" + limits() +
           R"(
Exit status:
  0  the apply would succeed (with --detailed-exitcode: and change nothing)
  1  the apply would fail (in the plug-in, or in the host's commit)
)" + kInputExit +
           R"(  3  --detailed-exitcode only: the apply would succeed and change something
     (a setting under Changes, changed 1, or a host action)
)";
}

std::string validate_footer()
{
    // The note that validate reads HOST.json only is appended under the HOST entry in the same way
    // as in apply and plan.
    return std::string("\nFiles:") + kConfig + kPlatform + kHost +
           R"(            validate reads HOST.json only, not the interfaces.
)" + limits() +
           R"(
Checks: VLAN ids and member lists, 802.1X roles, NAS-ID coding, RADIUS
server addresses and ports, references to Ethernet and AAA profiles that do
not exist, more port entries than ports; with --host also the values the
Linux backend refuses (port state, VLAN type, LLDP times, NAS-ID text,
shared secrets). Each finding names its key path.

Exit status:
  0  the files are usable and the apply would take every value
)" + kInputExit +
           R"(  4  the files are usable, but the apply would refuse, fail on or skip
     the values listed
)";
}

// This footer uses "\nFiles:\n" with its own trailing newline because kHost, unlike kConfig, does
// not start with one.
std::string status_footer()
{
    return std::string("\nFiles:\n") + kHost +
           R"(
Exit status:
  0  nothing wrong was found
  1  the host disagrees with itself, listed under Problems: a port forwarding
     to a client its hostapd did not authorize, a lock the kernel does not
     hold, a daemon that should run but does not
)" + kInputExit;
}

// down has no CONFIG or PLATFORM file, so only kHost is listed, with the same "\nFiles:\n" header
// as status.
std::string down_footer()
{
    return std::string("\nFiles:\n") + kHost +
           R"(
down lists what it stopped (with pids) and the firewall table it removed,
or says that nothing was running.

Exit status:
  0  the daemons are stopped and the firewall rules removed
)" + kInputExit +
           R"(     (also a down that could not stop everything)
)";
}

// lock writes its own 2 entry instead of using kInputExit. Its text says "nothing was done" and
// names only HOST.json.
std::string lock_footer()
{
    return std::string("\nFiles:\n") + kHost +
           R"(
lock is an early boot step: before the system's network comes up, it
closes every port that the store (STATE_DIR/platform.json) makes an 802.1X
authenticator port, or every port with --all or when there is no store to
go by. A port in a bridge is locked with learning off and its forwarding
entries removed (taken out of the bridge where the kernel cannot lock it);
a port in no bridge forwards nothing and is left as it is. No daemon is
started. The next apply opens again each port it does not make an
authenticator port.

Exit status:
  0  every port chosen is closed
  1  a port could not be closed or does not exist (the message names it;
     the others are closed)
  2  unusable HOST.json: nothing was done
)";
}

} // namespace ethcfg
