#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the call demo need
# and this machine lacks. Does nothing when all is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libbenchmark-dev
  libsrtp2-dev libjpeg62-turbo-dev libyuv-dev libssl-dev
  libavcodec-dev libavutil-dev libavformat-dev libswscale-dev libx264-dev libx265-dev
  clang libclang-rt-14-dev
  tshark ffmpeg
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup.sh: missing: ${missing[*]}; run tools/setup.sh as root, or install sudo and give this user the right to use it" >&2
    exit 1
  fi
  as_root=(sudo -E)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! "${as_root[@]}" apt-get update -qq ||
  ! "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "setup.sh: could not install the missing packages: apt-get failed (its message is above)" >&2
  exit 1
fi
