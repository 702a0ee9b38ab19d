#!/usr/bin/env bash
# Builds one preset (default: debug) and runs the whole test suite on it,
# except the tests labelled `soak` (long simulated runs; `ctest -L soak` runs them).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)" -LE soak
