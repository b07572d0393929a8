#!/usr/bin/env bash
# The recordings page under load: a catalogued root with a camera of 1080p25
# H.264 at 4 Mbit/s with A-law in 60 s DAV segments, served by `zrrecord
# serve`; measures the first byte of 60 s clips made fresh from DAV (each
# from another start, so none comes from the cache), the same with 32 clients
# at once asking clips and pictures, and the answer again from the cache.
#   bench/serve/serve_bench.sh BUILD [MINUTES]
set -euo pipefail
build=$1
minutes=${2:-6}
exe=$build/bin/zrrecord
cache=${ZR_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zrrecord}
mkdir -p "$cache"
src=$cache/serve-1080p-${minutes}m.mkv
if [ ! -s "$src" ]; then
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -f lavfi -i "sine=f=440:r=8000" \
    -t $((minutes * 60)) -c:v libx264 -preset ultrafast -b:v 4M -maxrate 4M -bufsize 8M -g 50 \
    -pix_fmt yuv420p -c:a pcm_alaw "$src"
fi
root=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$root"' EXIT
mkdir -p "$root/cam"
TZ=UTC "$exe" record "$src" "$root/cam/cam.dav" --time-s 60 --start 2026-12-31T10:00:00 \
  --root "$root" --camera cam > /dev/null
TZ=UTC "$exe" serve "$root" --listen 127.0.0.1:0 > "$root/serve.out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "serving on" "$root/serve.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$root/serve.out")
python3 - "$port" "$minutes" <<'PY'
import http.client, statistics, sys, threading, time
port, minutes = int(sys.argv[1]), int(sys.argv[2])
t0 = 1798711200000  # 2026-12-31T10:00:00Z
def get(path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    start = time.perf_counter()
    c.request("GET", path)
    r = c.getresponse()
    r.read(1)
    first = time.perf_counter() - start
    n = 1 + len(r.read())
    return r.status, first, time.perf_counter() - start, n
span_s = minutes * 60 - 70
def clip(i):
    return f"/api/clip.mp4?camera=cam&from={t0 + (i * 7919) % (span_s * 1000)}&len=60"
firsts = []
for i in range(8):
    st, first, total, n = get(clip(i))
    assert st == 200, st
    firsts.append(first)
print(f"60 s clip from DAV, one client: first byte median {statistics.median(firsts)*1000:.0f} ms "
      f"(max {max(firsts)*1000:.0f} ms), {n/1e6:.1f} MB each")
st, first, total, n = get(clip(0))
print(f"the same clip again (cache): first byte {first*1000:.1f} ms, whole {total*1000:.0f} ms")
res = [None] * 32
def worker(k):
    path = clip(100 + k) if k % 2 == 0 else f"/api/thumb.jpg?camera=cam&at={t0 + k * 9000}"
    res[k] = get(path)
start = time.perf_counter()
ts = [threading.Thread(target=worker, args=(k,)) for k in range(32)]
[t.start() for t in ts]; [t.join() for t in ts]
wall = time.perf_counter() - start
clips = [r[1] for k, r in enumerate(res) if k % 2 == 0]
thumbs = [r[1] for k, r in enumerate(res) if k % 2 == 1]
assert all(r[0] == 200 for r in res), [r[0] for r in res]
print(f"32 clients at once (16 fresh 60 s clips, 16 pictures): clip first byte median "
      f"{statistics.median(clips)*1000:.0f} ms, max {max(clips)*1000:.0f} ms; picture median "
      f"{statistics.median(thumbs)*1000:.0f} ms; all answered in {wall:.2f} s")
PY
