#!/usr/bin/env bash
# Installs what building and testing the project needs (Debian 12).
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libgtest-dev libgmock-dev
      libbenchmark-dev ffmpeg libavcodec-dev libavformat-dev libavutil-dev libswresample-dev
      tzdata util-linux gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
      gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-rtsp gir1.2-gst-rtsp-server-1.0
      python3-gi libswscale-dev libsqlite3-dev sqlite3 libpq-dev postgresql libcpp-httplib-dev chromium)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q || true
  $sudo apt-get install -y -q "${missing[@]}"
fi
# Node.js drives the browser tests (playwright-core, from the npm registry).
if ! command -v npm >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q nodejs npm
fi
# The page driver of the browser tests (tests/browser), from its lock file.
top=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -d "$top/tests/browser/node_modules" ]; then
  npm ci --prefix "$top/tests/browser" --no-audit --no-fund
fi
