#!/usr/bin/env bash
# The main job: builds the agent and shows what it does. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build build/dev -j"$(nproc)" --target quellbar
./build/dev/src/cmd/quellbar -h || true
