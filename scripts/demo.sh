#!/usr/bin/env bash
# Installs what the build needs, builds the release preset and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --target orvexsim
./build/release/Hosts/orvexsim/orvexsim "$@"
