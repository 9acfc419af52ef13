#!/usr/bin/env bash
# Builds the programs and runs densetech on the bundled three-month sample.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target densetech densebase closecast synthcell pricenets_eval
cd data
exec ../build/release/densetech/densetech
