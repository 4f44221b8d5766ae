#!/usr/bin/env bash
# lintian on the built package: errors fail, warnings are shown (the README says
# which remain and why).
set -euo pipefail
deb=$(ls "$1"/*.deb)
exec lintian --fail-on error --display-level '>=warning' --tag-display-limit 0 "$deb"
