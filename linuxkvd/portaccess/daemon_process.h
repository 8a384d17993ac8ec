// Starting and stopping the daemons of the 802.1X ports. Each one forks
// into the background itself once it is ready and writes its pid file;
// secrets stay in its configuration file, never in its arguments or
// environment.
#ifndef PORTACCESS_DAEMON_PROCESS_H
#define PORTACCESS_DAEMON_PROCESS_H

#include <string>
#include <vector>

namespace portaccess {

// Runs argv (argv[0] an absolute path) with an environment holding only
// PATH, and waits at most timeout_ms for it to exit, as a daemon does once
// it has gone to the background. Empty: it exited 0; else one line.
std::string run_until_backgrounded(const std::vector<std::string> &argv, int timeout_ms);

// The pid in pid_file when that process is alive and was started with
// pid_file among its arguments (so a reused pid is not taken for it); 0
// otherwise.
int running_pid(const std::string &pid_file);

// Stops the process of pid_file (SIGTERM, then SIGKILL after a bounded
// wait) and removes the pid file. True when something was stopped.
bool stop_daemon(const std::string &pid_file);

// The first of the given absolute paths that is an executable file.
std::string find_program(const std::vector<std::string> &candidates);

} // namespace portaccess

#endif
