#!/bin/sh
# `make deb`: the Debian package from the working tree. The sources (what
# git tracks, plus new files it does not ignore) are copied to OUT/src, so
# that dpkg-buildpackage, which writes beside the source folder, leaves its
# files in OUT; then lintian checks them and fails on an error. The copy
# keeps the files' times and the build folder stays between runs, so a
# second `make deb` compiles only what changed (CMake configures afresh,
# so flags come from dpkg-buildflags every time).
#
#   dist/build-deb.sh OUT JOBS
set -eu
cd "$(dirname "$0")/.."
out=$1 jobs=$2
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
rm -f "$out"/src/debian/*.debhelper.log "$out"/src/debian/debhelper-build-stamp "$out"/src/obj-deb/CMakeCache.txt
mkdir -p "$out/src"
git ls-files -z --cached --others --exclude-standard | tar -cf - --no-recursion --null -T - | tar -xf - -C "$out/src"
(cd "$out/src" && dpkg-buildpackage -b -us -uc -nc -j"$jobs" >../build.log 2>&1) || {
  tail -n 30 "$out/build.log" >&2
  echo "deb: dpkg-buildpackage failed (log: $out/build.log)" >&2
  exit 1
}
changes=$(ls "$out"/*.changes)
lintian --fail-on error --info "$changes" | tee "$out/lintian.log"
ls "$out"/*.deb
