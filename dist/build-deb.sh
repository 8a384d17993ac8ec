#!/bin/sh
# `make deb`: the Debian package from the working tree. The sources (what
# git tracks, plus new files it does not ignore) are copied to OUT/src, so
# that dpkg-buildpackage, which writes beside the source folder, leaves its
# files in OUT; then lintian checks them and fails on an error.
#
#   dist/build-deb.sh OUT JOBS
set -eu
cd "$(dirname "$0")/.."
out=$1 jobs=$2
rm -rf "$out"
mkdir -p "$out/src"
git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - --no-recursion | tar -xf - -C "$out/src"
(cd "$out/src" && dpkg-buildpackage -b -us -uc -j"$jobs" >../build.log 2>&1) || {
  tail -n 30 "$out/build.log" >&2
  echo "deb: dpkg-buildpackage failed (log: $out/build.log)" >&2
  exit 1
}
rm -rf "$out/src"
changes=$(ls "$out"/*.changes)
lintian --fail-on error --info "$changes" | tee "$out/lintian.log"
ls "$out"/*.deb
