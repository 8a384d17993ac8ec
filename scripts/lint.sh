#!/bin/bash
# Static analysis as CI runs it (`make lint`): clang-format on every C/C++
# source of the tree, clang-tidy (.clang-tidy) and cppcheck on the plug-in,
# the tools, the Linux backend and its 802.1X helper. Runs all three and
# fails if any finds something.
# Usage: scripts/lint.sh BUILD_DIR [JOBS]; BUILD_DIR is a configured build
# (compile_commands.json) with the tool's generated headers built.
set -u
cd "$(dirname "$0")/.."
build=$1
jobs=${2:-2}
status=0

mapfile -t all_sources < <(find include plugin platform daemons agent tool tests bench fuzz -type f \
    \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) | sort)
mapfile -t lint_sources < <(find plugin platform daemons agent tool -type f -name '*.cpp' | sort)

echo "clang-format: ${#all_sources[@]} files"
clang-format-14 --dry-run --Werror "${all_sources[@]}" || status=1

echo "clang-tidy: ${#lint_sources[@]} files"
# Targets built with GCC-only warning options (-Wno-restrict) share sources
# with others; clang does not know those options and need not.
printf '%s\n' "${lint_sources[@]}" |
    xargs -n 1 -P "$jobs" clang-tidy-14 -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option 2>&1 |
    grep -v -E '^[0-9]+ warnings? generated\.$'
[ "${PIPESTATUS[1]}" -eq 0 ] || status=1

echo "cppcheck: ${#lint_sources[@]} files"
cppcheck --std=c++20 --language=c++ --library=scripts/cppcheck-cxx20.cfg \
    --enable=warning,performance,portability --inline-suppr --error-exitcode=1 --quiet -j "$jobs" \
    -I include -I plugin -I plugin/apply -I platform/common -I platform/sim -I agent -I tool \
    -I platform/linux/errors -I platform/linux/process -I platform/linux/vlan -I platform/linux/portaccess \
    -I platform/linux/core \
    -I /usr/include/libnl3 "${lint_sources[@]}" || status=1

[ "$status" -eq 0 ] && echo "lint: clean"
exit "$status"
