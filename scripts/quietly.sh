#!/bin/sh
# Runs a command with its output kept in a file instead of on the terminal;
# when the command fails, shows the file's last lines (CMake says there which
# package or module it could not find) and fails the same way.
# Usage: quietly.sh LOGFILE COMMAND [ARGS...]
set -u
log=${1:?usage: quietly.sh LOGFILE COMMAND [ARGS...]}
shift
mkdir -p "$(dirname "$log")"
"$@" >"$log" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
    echo "failed (exit $status): $*" >&2
    echo "last lines of its output ($log):" >&2
    tail -n 25 "$log" | sed 's/^/  /' >&2
fi
exit "$status"
