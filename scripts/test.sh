#!/usr/bin/env bash
# Builds one preset (default: debug) and runs the whole test suite on it,
# except the tests labelled `soak` (long simulated runs; `ctest -L soak` runs them).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
cmake --preset "$preset"
cmake --build --preset "$preset"
# The soak that runs with the run's own seed takes it from here, so the seed is
# in the log even when the run passes, and a failure can be run again.
export SOAK_SEED="${SOAK_SEED:-$(( $(od -An -N4 -tu4 /dev/urandom) % 1000000007 ))}"
echo "== the soak's own seed for this run: $SOAK_SEED (SOAK_SEED=$SOAK_SEED bash scripts/test.sh $preset runs it again)"
# Likewise the exploration scenarios' own seed (label `explore`).
export EXPLORE_SEED="${EXPLORE_SEED:-$(( $(od -An -N4 -tu4 /dev/urandom) % 1000000007 ))}"
echo "== the exploration's own seed for this run: $EXPLORE_SEED (EXPLORE_SEED=$EXPLORE_SEED bash scripts/test.sh $preset runs it again)"
ctest --preset "$preset" -j "$(nproc)" -LE soak
