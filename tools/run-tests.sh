#!/usr/bin/env bash
# Builds the release configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh test bench
cmake --workflow --preset release
