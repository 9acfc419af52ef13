#!/usr/bin/env bash
# Builds the four programs (a compiler and CMake are all they need) and runs
# densetech on the bundled three-month sample; pricenets-eval is copied into
# build/release/eval/ beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh build
cmake --preset release -DBUILD_TESTING=OFF >/dev/null
cmake --build --preset release --target densetech densebase closecast synthcell pricenets_eval
cd data
exec ../build/release/densetech/densetech
