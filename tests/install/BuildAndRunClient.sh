#!/usr/bin/env bash
# Builds the client in CLIENT_DIR against the package installed under PREFIX,
# the way its user would, and runs it:
#   pkg-config    one compiler command line from `pkg-config --cflags --libs`
#   find-package  a CMake project with find_package(NorvelVE)
# The run has no VE_AISCALER_DIR: the installed engine must find the AI
# scaling library beside itself.
#   BuildAndRunClient.sh MODE PREFIX WORK_DIR CLIENT_DIR CXX CMAKE "EXTRA_FLAGS"
set -euo pipefail
mode=$1 prefix=$2 work=$3 client=$4 cxx=$5 cmake=$6 flags=${7:-}
rm -rf "$work"
mkdir -p "$work/storage"

libdir=$(dirname "$(find "$prefix" -name libnorvelve.so -print -quit)")
[[ -n "$libdir" && -d "$libdir/pkgconfig" ]] || { echo "no installed engine library under $prefix"; exit 1; }

case "$mode" in
pkg-config)
  export PKG_CONFIG_PATH="$libdir/pkgconfig"
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++17 -Wall -Wextra -Werror $flags "$client/NorvelVEClient.cpp" -o "$work/norvelve_client" \
    $(pkg-config --cflags --libs norvelve norvelve-window) -Wl,-rpath,"$libdir"
  ;;
find-package)
  "$cmake" -S "$client" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/configure.log" \
    || { cat "$work/configure.log"; exit 1; }
  "$cmake" --build "$work/build"
  cp "$work/build/norvelve_client" "$work/norvelve_client"
  ;;
*)
  echo "unknown mode $mode"; exit 2 ;;
esac

# Debug level 4, so that the engine writes the line of the opened AI library.
echo "ro.debuggable=1" >"$work/properties"
# A sanitizer's dlopen interceptor hides the engine's own folder from the
# loader (the call seems to come from the sanitizer's library): there the
# run names the folder through the loader's path instead.
loader_path=${LD_LIBRARY_PATH:-}
[[ "$flags" == *-fsanitize=* ]] && loader_path="$libdir${loader_path:+:$loader_path}"
cd "$work"
env -u VE_AISCALER_DIR LD_LIBRARY_PATH="$loader_path" VE_PROPERTIES="$work/properties" \
  VE_STORAGE_ROOT="$work/storage" ./norvelve_client --expect-ai-scaler
