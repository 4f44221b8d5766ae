#!/usr/bin/env bash
# Unpacks the built package (as dpkg would, without installing it), checks that
# its dependencies were computed from the binaries, and runs the programs from
# the unpacked tree.
#
# Usage: check_deb.sh DEB_DIR RUN_INSTALLED_PROGRAMS PROGRAM...
set -uo pipefail
dir=$1 run=$2
shift 2
debs=("$dir"/*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no .deb in $dir" >&2; exit 1; }
deb=${debs[0]}
root=$(mktemp -d "${TMPDIR:-/tmp}/relaybench-deb.XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root" || exit 1

# dpkg-shlibdeps fills Depends from the libraries the binaries link: the C
# library and Qt's widgets at least (a package without them would install and
# then not start).
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libc6 libqt6widgets6; do
  grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || { echo "FAIL: Depends lacks $needed" >&2; exit 1; }
done

bash "$run" "$root/usr" "$@"
