#!/bin/sh
# The plug-in's footprint on the device: its stripped size within the flash
# budget, and no dynamic dependency but the C library and the platform
# library. Usage: check_footprint.sh LIB STRIP READELF BUDGET_BYTES
set -eu
lib=$1 strip=$2 readelf=$3 budget=$4
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
"$strip" --strip-all -o "$tmp" "$lib"
size=$(stat -c %s "$tmp")
needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
status=0
echo "stripped size: $size bytes (budget $budget)"
echo "needs: $needed"
if [ "$size" -gt "$budget" ]; then
  echo "over budget by $((size - budget)) bytes"; status=1
fi
for n in $needed; do
  case $n in
  libc.so.* | libkvd.so) ;;
  *) echo "unexpected dependency: $n"; status=1 ;;
  esac
done
case " $needed" in *" libc.so."*) ;; *) echo "no C library among the dependencies"; status=1 ;; esac
exit $status
