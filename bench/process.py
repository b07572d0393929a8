#!/usr/bin/env python3
"""Whole-process benchmarks of zrrecord beside its peers, as users run them.

Makes (or takes, --source) a recording of a camera's main stream (1080p25
H.264 at 4 Mbit/s with G.711 A-law audio) and a short one, then times, as
fresh whole processes with a warm page cache, each command beside its peers
for the same bytes. Every command of a group runs once to warm up, then the
group is run --runs times in turn (alternating), and each line gives the
median, the spread of the runs (min-max), the throughput in MB/s of the
input's bytes, the peak memory (maximum resident set) and the ratio of our
time to the peer's:

  record into DAV, AVI and MP4  vs  ffmpeg -c copy into the same container
      (DAV: into MKV; MP4: into MOV, since ffmpeg's MP4 muxer refuses A-law),
      a GStreamer pipeline doing the same (matroskamux, avimux, qtmux), cp
  play --quiet of DAV, AVI, MP4 vs  cat of the file, cp of it, ffmpeg -c copy
      -f null and a GStreamer demuxer into fakesink (DAV: the same packets in MKV)
  info of DAV, AVI and MP4      vs  ffprobe -show_format -show_streams, cat
  convert between the formats   vs  ffmpeg -c copy and GStreamer from the
      same packets into the same container, cp of the input
  seek: the first second of packets from the middle (play --from ... --len 1)
      and info, of the long recording beside the short one

Every output goes to one folder (--work; default a tmpfs, /dev/shm, where
there is one, so that no disk's write-back moves the figures), the same for
every command. On demand only, never in ctest.

  bench/process.py --zrrecord BIN [--source FILE | --minutes M] [--short-seconds S]
                   [--runs N] [--cache DIR] [--work DIR] [--sets record,play,info,convert,seek]
"""
import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import time


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True, **kw)


def timed(cmd):
    """Seconds of one whole process and its peak resident set in KiB; None
    when the command failed."""
    t0 = time.perf_counter()
    try:
        p = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        sys.stderr.write("timed out: %s\n" % " ".join(cmd))
        return None
    t = time.perf_counter() - t0
    if p.returncode != 0:
        sys.stderr.write("failed (%d): %s\n%s\n" % (p.returncode, " ".join(cmd), p.stderr[-400:]))
        return None
    lines = [l for l in p.stderr.strip().splitlines() if l.strip().isdigit()]
    return t, int(lines[-1]) if lines else 0


def measure(cmds, runs, before=None):
    """One warm-up run of each command, then runs rounds of all of them in
    turn. Per command: median, min and max seconds and median peak KiB, or
    None when it failed (it is not run again)."""
    times = {n: [] for n in cmds}
    mem = {n: [] for n in cmds}
    failed = set()
    for r in range(runs + 1):
        for name, cmd in cmds.items():
            if name in failed:
                continue
            if before:
                before(cmd)
            res = timed(cmd)
            if res is None:
                failed.add(name)
                continue
            if r > 0:
                times[name].append(res[0])
                mem[name].append(res[1])
    out = {}
    for n in cmds:
        if n in failed or not times[n]:
            out[n] = None
        else:
            out[n] = (statistics.median(times[n]), min(times[n]), max(times[n]), statistics.median(mem[n]))
    return out


def report(title, results, base, nbytes):
    """Lines of a group; base is our command, its ratio to each peer follows."""
    print("-- " + title)
    b = results.get(base)
    for name, res in results.items():
        if res is None:
            print("  %-36s failed" % name)
            continue
        t, lo, hi, m = res
        rate = nbytes / 1e6 / t if t > 0 else 0.0
        ratio = ""
        if name != base and b is not None:
            ratio = "  ours %.2fx" % (b[0] / t)
        print("  %-36s %7.3f s (%6.3f-%6.3f) %7.0f MB/s %7.1f MB peak%s" % (name, t, lo, hi, rate, m / 1024.0,
                                                                        ratio))
    sys.stdout.flush()


def make_source(cache, seconds, name):
    """An MKV of seconds of 1080p25 H.264 at 4 Mbit/s with A-law, from a
    20-second piece encoded once and repeated with -c copy."""
    piece = os.path.join(cache, "process_piece.mkv")
    if not os.path.exists(piece):
        run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "20",
             "-vf", "noise=alls=12:allf=t", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast",
             "-b:v", "4M", "-minrate", "4M", "-maxrate", "4M", "-bufsize", "4M", "-g", "50",
             "-keyint_min", "50", "-sc_threshold", "0", "-c:a", "pcm_alaw", piece + ".part.mkv"])
        os.rename(piece + ".part.mkv", piece)
    out = os.path.join(cache, name)
    if not os.path.exists(out):
        loops = max(0, (seconds + 19) // 20 - 1)
        run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", str(loops), "-i", piece, "-c", "copy",
             "-t", str(seconds), out + ".part.mkv"])
        os.rename(out + ".part.mkv", out)
    return out


# GStreamer elements by container: the demuxer, the muxer, and whether the
# muxer takes H.264 in start-code form.
GST_DEMUX = {"mkv": "matroskademux", "avi": "avidemux", "mp4": "qtdemux", "mov": "qtdemux"}
GST_MUX = {"mkv": "matroskamux", "avi": "avimux", "mov": "qtmux"}


def gst_remux(gst, src, src_kind, dst, dst_kind):
    caps = ["!", "video/x-h264,stream-format=byte-stream"] if dst_kind == "avi" else []
    return [gst, "-q", "filesrc", "location=" + src, "!", GST_DEMUX[src_kind], "name=d",
            "d.video_0", "!", "queue", "!", "h264parse"] + caps + ["!", GST_MUX[dst_kind], "name=m", "!",
            "filesink", "location=" + dst, "d.audio_0", "!", "queue", "!", "m.audio_0"]


def gst_demux(gst, src, src_kind):
    return [gst, "-q", "filesrc", "location=" + src, "!", GST_DEMUX[src_kind], "name=d",
            "d.video_0", "!", "queue", "!", "fakesink", "sync=false",
            "d.audio_0", "!", "queue", "!", "fakesink", "sync=false"]


def ff_remux(src, dst, dst_kind, src_kind):
    bsf = ["-bsf:v", "h264_mp4toannexb"] if dst_kind == "avi" and src_kind != "avi" else []
    # AVI gives no presentation times: MKV needs them made.
    pts = ["-fflags", "+genpts"] if src_kind == "avi" else []
    return ["ffmpeg", "-nostdin", "-v", "error", "-y"] + pts + ["-i", src, "-c", "copy"] + bsf + [dst]


# ffmpeg and GStreamer cannot write DAV: their peer of a DAV output is MKV.
PEER_KIND = {"dav": "mkv", "avi": "avi", "mp4": "mov"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zrrecord", required=True)
    ap.add_argument("--source", default=None, help="an MKV of H.264 (and audio) to record (default: made)")
    ap.add_argument("--minutes", type=float, default=10.0, help="length of the made recording (10: about 265 MB)")
    ap.add_argument("--short-seconds", type=int, default=30, help="length of the short recording (30: about 13 MB)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cache", default=os.environ.get("ZR_BENCH_CACHE") or
                    os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "zrrecord"))
    ap.add_argument("--work", default=None, help="folder of every output (default: /dev/shm, else the cache)")
    ap.add_argument("--sets", default="record,play,info,convert,seek")
    a = ap.parse_args()
    zr = a.zrrecord
    sets = set(a.sets.split(","))
    os.makedirs(a.cache, exist_ok=True)
    base = a.work or ("/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else a.cache)
    work = os.path.join(base, "zrrecord_process_%d" % os.getpid())
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    long_s = int(a.minutes * 60)
    src = a.source or make_source(a.cache, long_s, "process_%ds.mkv" % long_s)
    short = make_source(a.cache, a.short_seconds, "process_%ds.mkv" % a.short_seconds)
    start = "2026-01-01T00:00:00"
    gst = shutil.which("gst-launch-1.0")
    srcsize = os.path.getsize(src)
    print("machine: %s, %d cores, load %.1f; %s; source %s (%.0f MB), short %d s; outputs in %s; median of %d" % (
        os.uname().nodename, os.cpu_count(), os.getloadavg()[0],
        datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        os.path.basename(src), srcsize / 1e6, a.short_seconds, base, a.runs))
    print("   (seconds: median (fastest-slowest); MB/s of the input's bytes; 'ours Nx': our time over the peer's)")

    def warm(path):
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass

    def out(name):
        return os.path.join(work, name)

    def clear(cmd):
        # Each writer makes its file anew, as a recorder does: its own
        # output from the run before goes first.
        for p in cmd:
            if p.startswith("location="):
                p = p.split("=", 1)[1]
            if p.startswith(os.path.join(work, "o_")) and os.path.isfile(p):
                os.unlink(p)

    def clean_outputs():
        for f in os.listdir(work):
            if f.startswith("o_"):
                os.unlink(os.path.join(work, f))

    try:
        # Recording, each format beside ffmpeg and GStreamer into the same
        # container and cp. The last run's output stays for the other sets.
        warm(src)
        for fmt in ("dav", "avi", "mp4"):
            kind = PEER_KIND[fmt]
            ours = "zrrecord record -> " + fmt
            cmds = {ours: [zr, "record", src, out("o_zr." + fmt), "--start", start]}
            cmds["ffmpeg -c copy -> " + kind] = ff_remux(src, out("o_ff." + kind), kind, "mkv")
            if gst:
                cmds["gst " + GST_MUX[kind]] = gst_remux(gst, src, "mkv", out("o_gst." + kind), kind)
            cmds["cp"] = ["cp", src, out("o_cp.mkv")]
            if "record" in sets:
                report("record %s (%s, %.0f MB)" % (fmt, os.path.basename(src), srcsize / 1e6),
                       measure(cmds, a.runs, before=clear), ours, srcsize)
            else:
                clear(cmds[ours])
                run(cmds[ours])
            os.rename(out("o_zr." + fmt), out("long." + fmt))
            clean_outputs()
        for fmt in ("dav", "avi", "mp4"):
            run([zr, "record", short, out("short." + fmt), "--start", start])

        # Playback of each format beside cat, cp, ffmpeg and GStreamer.
        if "play" in sets:
            for fmt in ("dav", "avi", "mp4"):
                f = out("long." + fmt)
                warm(f)
                peer, pkind = (src, "mkv") if fmt == "dav" else (f, fmt)
                note = " (mkv)" if fmt == "dav" else ""
                ours = "zrrecord play --quiet " + fmt
                cmds = {
                    ours: [zr, "play", f, "--quiet"],
                    "cat > /dev/null": ["sh", "-c", "cat \"$0\" > /dev/null", f],
                    "cp": ["cp", f, out("o_cp." + fmt)],
                    "ffmpeg -c copy -f null" + note: ["ffmpeg", "-nostdin", "-v", "error", "-i", peer, "-c", "copy",
                                                      "-f", "null", "-"],
                }
                if gst:
                    cmds["gst %s ! fakesink%s" % (GST_DEMUX[pkind], note)] = gst_demux(gst, peer, pkind)
                report("play %s (%.0f MB)" % (fmt, os.path.getsize(f) / 1e6), measure(cmds, a.runs, before=clear),
                       ours, os.path.getsize(f))
                clean_outputs()

        # Descriptions beside ffprobe and cat.
        if "info" in sets:
            for fmt in ("dav", "avi", "mp4"):
                f = out("long." + fmt)
                warm(f)
                peer = src if fmt == "dav" else f
                ours = "zrrecord info " + fmt
                cmds = {
                    ours: [zr, "info", f],
                    "ffprobe -show_format -show_streams" + (" (mkv)" if fmt == "dav" else ""):
                        ["ffprobe", "-v", "error", "-show_format", "-show_streams", peer],
                    "cat > /dev/null": ["sh", "-c", "cat \"$0\" > /dev/null", f],
                }
                report("info %s (%.0f MB)" % (fmt, os.path.getsize(f) / 1e6), measure(cmds, a.runs), ours,
                       os.path.getsize(f))

        # Conversions between the formats beside ffmpeg and GStreamer from
        # the same packets into the same container (a DAV input's peers read
        # the MKV it was recorded from), and cp of the input.
        if "convert" in sets:
            for sfmt in ("dav", "avi", "mp4"):
                f = out("long." + sfmt)
                warm(f)
                peer, pkind = (src, "mkv") if sfmt == "dav" else (f, sfmt)
                for dfmt in ("dav", "avi", "mp4"):
                    if dfmt == sfmt:
                        continue
                    kind = PEER_KIND[dfmt]
                    ours = "zrrecord convert %s -> %s" % (sfmt, dfmt)
                    cmds = {ours: [zr, "convert", f, out("o_zr." + dfmt)]}
                    cmds["ffmpeg -c copy -> " + kind] = ff_remux(peer, out("o_ff." + kind), kind, pkind)
                    if gst:
                        cmds["gst %s ! %s" % (GST_DEMUX[pkind], GST_MUX[kind])] = gst_remux(
                            gst, peer, pkind, out("o_gst." + kind), kind)
                    cmds["cp"] = ["cp", f, out("o_cp." + sfmt)]
                    report("convert %s -> %s (%.0f MB)" % (sfmt, dfmt, os.path.getsize(f) / 1e6),
                           measure(cmds, a.runs, before=clear), ours, os.path.getsize(f))
                    clean_outputs()

        # Descriptions and seeks: the long file beside the short one.
        if "seek" in sets:
            # A given source's length is not known here: its seek goes to its
            # second minute.
            long_len = long_s if a.source is None else None
            for fmt in ("dav", "avi", "mp4"):
                big, small = out("long." + fmt), out("short." + fmt)
                origin = datetime.datetime(2026, 1, 1) if fmt == "dav" else datetime.datetime(2000, 1, 1)
                half = long_len // 2 if long_len else 60
                target = (origin + datetime.timedelta(seconds=half)).strftime("%Y-%m-%dT%H:%M:%S")
                starget = (origin + datetime.timedelta(seconds=a.short_seconds // 2)).strftime("%Y-%m-%dT%H:%M:%S")
                cmds = {
                    "info long": [zr, "info", big],
                    "info short": [zr, "info", small],
                    "seek long": [zr, "play", big, "--from", target, "--len", "1", "--quiet"],
                    "seek short": [zr, "play", small, "--from", starget, "--len", "1", "--quiet"],
                }
                r = measure(cmds, a.runs)
                print("-- describe and seek %s (%.0f MB vs %.1f MB)" % (fmt, os.path.getsize(big) / 1e6,
                                                                        os.path.getsize(small) / 1e6))
                for what in ("info", "seek"):
                    rl, rs = r[what + " long"], r[what + " short"]
                    if rl is None or rs is None:
                        print("  %-5s failed" % what)
                        continue
                    print("  %-5s long %.4f s (%.1f MB peak), short %.4f s (%.1f MB peak): %.2fx" % (
                        what, rl[0], rl[3] / 1024.0, rs[0], rs[3] / 1024.0, rl[0] / rs[0]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
