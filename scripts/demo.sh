#!/usr/bin/env bash
# Runs the programs against the bench simulator. Filled in as the simulator and
# the programs arrive.
set -euo pipefail
echo "demo: not ready yet: it will start the bench simulator's window and the relay panel wired to it."
