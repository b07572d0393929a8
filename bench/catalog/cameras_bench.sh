#!/usr/bin/env bash
# 64 cameras of 1080p25 H.264 at 4 Mbit/s, sent as MPEG-TS over local UDP by
# one ffmpeg (the tee muxer), recorded for a while by each of: one
# `zrrecord record --config` process with all 64, 64 `zrrecord record`
# processes, and 64 `ffmpeg -c copy` processes. Prints CPU seconds per
# camera per second of wall time (as % of a core) and the resident memory
# (summed over the processes).
#   bench/catalog/cameras_bench.sh BUILD [CAMERAS] [SECONDS]
set -euo pipefail
build=${1:?usage: cameras_bench.sh BUILD [CAMERAS] [SECONDS]}
n=${2:-64}
secs=${3:-20}
zr="$build/bin/zrrecord"
cache=${ZR_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zrrecord}
mkdir -p "$cache"
src="$cache/cam1080p25-4M.ts"
if [ ! -s "$src" ]; then
  echo "making $src (60 s of 1080p25 at 4 Mbit/s, once)"
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 60 -c:v libx264 -preset ultrafast \
    -b:v 4M -maxrate 4M -bufsize 8M -g 50 -pix_fmt yuv420p -f mpegts "$src"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/zrcams-XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
base=${ZR_BENCH_PORT:-41000}
# Options of the receiving side's UDP input, the same for all three (e.g.
# "?fifo_size=4096": libavformat's default receive buffer is 5.4 MB a stream).
in_opts=${ZR_BENCH_UDP_OPTS:-}
tee=""
for ((i = 0; i < n; i++)); do
  tee+="${tee:+|}[f=mpegts]udp://127.0.0.1:$((base + 2 * i))?pkt_size=1316"
done
ffmpeg -v error -re -stream_loop -1 -i "$src" -map 0 -c copy -f tee "$tee" &
sender=$!
sleep 1

tick=$(getconf CLK_TCK)
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_of() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# Runs the processes whose ids are in pids, lets them settle for 5 s (the
# streams recognised), measures CPU over the next $secs and the resident
# memory at the end, then stops them with SIGINT.
measure() {  # label
  local label=$1 c0=0 c1=0 mem=0 p
  sleep 5
  for p in "${pids[@]}"; do c0=$((c0 + $(cpu_of $p))); done
  sleep "$secs"
  for p in "${pids[@]}"; do c1=$((c1 + $(cpu_of $p))); mem=$((mem + $(rss_of $p))); done
  kill -INT "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  awk -v label="$label" -v n="$n" -v secs="$secs" -v cpu=$((c1 - c0)) -v tick="$tick" -v mem="$mem" '
    BEGIN { printf "%-34s %6.2f%% of a core per camera, resident %7.1f MB in all (%5.2f MB per camera)\n",
            label, 100 * cpu / tick / n / secs, mem / 1024, mem / 1024 / n }'
}

# One process, all cameras.
root="$work/one"; mkdir -p "$root"
{
  echo '{"cameras": ['
  for ((i = 0; i < n; i++)); do
    sep=$([ $i -lt $((n - 1)) ] && echo , || true)
    echo "{\"name\": \"cam$i\", \"input\": \"udp://127.0.0.1:$((base + 2 * i))$in_opts\", \"root\": \"$root\", \"time-s\": 10}$sep"
  done
  echo ']}'
} > "$work/cams.json"
"$zr" record --config "$work/cams.json" --json > "$work/one.log" 2>&1 &
pids=($!)
measure "zrrecord --config, one process"

# One zrrecord record process per camera.
root="$work/many"; mkdir -p "$root"
pids=()
for ((i = 0; i < n; i++)); do
  "$zr" record "udp://127.0.0.1:$((base + 2 * i))$in_opts" "$root/cam$i/cam$i.dav" --root "$root" --camera "cam$i" \
    --time-s 10 > /dev/null 2>&1 &
  pids+=($!)
done
measure "$n zrrecord record processes"

# One ffmpeg -c copy into MKV per camera.
pids=()
for ((i = 0; i < n; i++)); do
  ffmpeg -nostdin -v error -y -i "udp://127.0.0.1:$((base + 2 * i))$in_opts" -map 0 -c copy "$work/ff$i.mkv" > /dev/null 2>&1 &
  pids+=($!)
done
measure "$n ffmpeg -c copy processes"
kill $sender 2>/dev/null || true
echo "(segments catalogued by the one process: $("$zr" list "$work/one" --json | grep -c '"path"'))"
