#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   VE_BUILD_DIR  build folder (default: build)
#   VE_WERROR=ON  warnings are errors
#   VE_SANITIZE   e.g. "address;undefined"
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
dir=${VE_BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DVE_WERROR="${VE_WERROR:-OFF}" -DVE_SANITIZE="${VE_SANITIZE:-}" \
  ${VE_CMAKE_ARGS:-} >/dev/null
cmake --build "$dir"
ctest --test-dir "$dir" -j"$(nproc)" --output-on-failure --timeout 300
