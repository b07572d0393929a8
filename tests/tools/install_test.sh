#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that a host project
# finds it: with find_package(ZrRecord), with pkg-config, and that the
# installed zrrecord loads the installed module.
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR
set -euo pipefail
build=$1
consumer=$2
work=$(mktemp -d /tmp/zrrecord-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
export TZ=UTC

cmake --install "$build" --prefix "$prefix" > /dev/null

echo "-- find_package"
cmake -S "$consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
ninja -C "$work/consumer" > /dev/null
out=$("$work/consumer/host" "$work/rec/cam.dav")
[ "$out" = "closed $work/rec/cam.dav" ] || { echo "unexpected output: $out"; exit 1; }
lib=$(ls "$prefix"/lib*/libZrRecord.so | head -1)
out=$("$work/consumer/dlhost" "$lib" "$work/rec3/cam.dav")
[ "$out" = "recorded" ] || { echo "unexpected output of the dlopen host: $out"; exit 1; }

echo "-- pkg-config"
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib64/pkgconfig" pkg-config --cflags --libs zrrecord)
# shellcheck disable=SC2086
c++ -std=c++17 "$consumer/host.cpp" -o "$work/host2" $flags
"$work/host2" "$work/rec2/cam.dav" > /dev/null

echo "-- installed zrrecord"
env -u ZRRECORD_LIB "$prefix/bin/zrrecord" info "$work/rec/cam.dav" | grep -q "2024-05-01T10:00:00.000"
[ -f "$prefix/share/zrrecord/sample.mkv" ]
# record reads outside media through the input library beside the module.
env -u ZRRECORD_LIB "$prefix/bin/zrrecord" record "$prefix/share/zrrecord/sample.mkv" "$work/rec4/s.dav" \
  | grep -q "^recorded 150 video"
echo "install test passed"
