#!/usr/bin/env python3
"""Whole-process benchmarks of zrrecord beside its peers, as users run them.

Makes a recording of a camera's main stream (1080p25 H.264 at 4 Mbit/s with
G.711 A-law audio) of a given length and a short one, then times, as whole
processes with a warm page cache, each command paired with its peers and
repeated (medians):

  play --quiet of DAV, AVI and MP4  vs  cat of the same file and
      ffmpeg -c copy -f null of the same file (DAV: the same packets in MKV)
  record into DAV, AVI and MP4      vs  ffmpeg -c copy into the same container
      (DAV: into MKV; MP4: into MOV, since ffmpeg's MP4 muxer refuses A-law),
      cp of the source, and GStreamer's avimux and qtmux
  info of the long and of the short file, and the first packets after a
      seek to the middle (play --seek ... --len 1) of each
  peak memory (maximum resident set) of play, record and info

  bench/process.py --zrrecord BIN [--minutes M] [--short-seconds S] [--runs N] [--cache DIR]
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
    """Seconds of one whole process, and its peak resident set in KiB."""
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    t = time.perf_counter() - t0
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), p.returncode, p.stderr[-400:]))
    lines = [l for l in p.stderr.strip().splitlines() if l.strip().isdigit()]
    return t, int(lines[-1]) if lines else 0


def measure(cmds, runs, before=None):
    """Runs the named commands in turn, runs times; medians of time and memory."""
    times = {n: [] for n in cmds}
    mem = {n: [] for n in cmds}
    for _ in range(runs):
        for name, cmd in cmds.items():
            if before:
                before(name)
            t, m = timed(cmd)
            times[name].append(t)
            mem[name].append(m)
    return {n: (statistics.median(times[n]), statistics.median(mem[n])) for n in cmds}


def report(title, results, base):
    print("-- " + title)
    b = results[base][0]
    for name, (t, m) in results.items():
        ratio = "" if name == base else "  %.2fx the time of %s" % (t / b, base)
        print("  %-34s %8.3f s  %7.1f MB peak%s" % (name, t, m / 1024.0, ratio))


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zrrecord", required=True)
    ap.add_argument("--minutes", type=float, default=50.0, help="length of the long recording (50: about 1.5 GB)")
    ap.add_argument("--short-seconds", type=int, default=30, help="length of the short recording (30: about 15 MB)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cache", default=os.environ.get("ZR_BENCH_CACHE") or
                    os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "zrrecord"))
    ap.add_argument("--work", default=None, help="scratch folder for the outputs (default: in the cache)")
    a = ap.parse_args()
    zr = a.zrrecord
    os.makedirs(a.cache, exist_ok=True)
    work = a.work or os.path.join(a.cache, "process_work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    long_s = int(a.minutes * 60)
    src = make_source(a.cache, long_s, "process_%ds.mkv" % long_s)
    short = make_source(a.cache, a.short_seconds, "process_%ds.mkv" % a.short_seconds)
    start = "2026-01-01T00:00:00"
    gst = shutil.which("gst-launch-1.0")
    print("machine: %s, %d cores; %s; source %s (%.0f MB, %d s), short %d s" % (
        os.uname().nodename, os.cpu_count(), datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"),
        os.path.basename(src), os.path.getsize(src) / 1e6, long_s, a.short_seconds))

    def warm(path):
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass

    def out(name):
        return os.path.join(work, name)

    def clear(name):
        # Each writer makes its file anew, as a recorder does: its own
        # output from the run before goes first.
        cmd = current.get(name, [])
        for p in cmd:
            if p.startswith(work) or p.startswith("location=" + work):
                p = p.split("=", 1)[1] if p.startswith("location=") else p
                if os.path.isfile(p):
                    os.unlink(p)

    # Recording, each format beside ffmpeg into the same container and cp.
    warm(src)
    rec = {}
    current = {}
    for fmt in ("dav", "avi", "mp4"):
        cmds = {
            "zrrecord record -> " + fmt: [zr, "record", src, out("rec_zr." + fmt), "--start", start],
            "cp": ["cp", src, out("rec_cp.mkv")],
        }
        if fmt == "dav":
            cmds["ffmpeg -c copy -> mkv"] = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-c", "copy",
                                             out("rec_ff.mkv")]
        elif fmt == "avi":
            # AVI takes H.264 in start-code form.
            cmds["ffmpeg -c copy -> avi"] = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-c", "copy",
                                             "-bsf:v", "h264_mp4toannexb", out("rec_ff.avi")]
            if gst:
                cmds["gst avimux"] = [gst, "-q", "filesrc", "location=" + src, "!", "matroskademux", "name=d",
                                      "d.video_0", "!", "queue", "!", "h264parse", "!",
                                      "video/x-h264,stream-format=byte-stream", "!", "avimux", "name=m", "!",
                                      "filesink", "location=" + out("rec_gst.avi"), "d.audio_0", "!", "queue",
                                      "!", "m."]
        else:
            cmds["ffmpeg -c copy -> mov"] = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-c", "copy",
                                             out("rec_ff.mov")]
            if gst:
                cmds["gst qtmux"] = [gst, "-q", "filesrc", "location=" + src, "!", "matroskademux", "name=d",
                                     "d.video_0", "!", "queue", "!", "h264parse", "!", "qtmux", "name=m", "!",
                                     "filesink", "location=" + out("rec_gst.mov"), "d.audio_0", "!", "queue",
                                     "!", "m."]
        current.clear()
        current.update(cmds)
        r = measure(cmds, a.runs, before=clear)
        report("record %s (%s)" % (fmt, os.path.basename(src)), r, "zrrecord record -> " + fmt)
        rec[fmt] = r
        # The last run's output stays for playback.
        os.rename(out("rec_zr." + fmt), out("long." + fmt))
        for f in os.listdir(work):
            if f.startswith("rec_"):
                os.unlink(os.path.join(work, f))

    for fmt in ("dav", "avi", "mp4"):
        run([zr, "record", short, out("short." + fmt), "--start", start])

    # Playback of each format beside cat and ffmpeg.
    for fmt in ("dav", "avi", "mp4"):
        f = out("long." + fmt)
        warm(f)
        peer = src if fmt == "dav" else f
        cmds = {
            "zrrecord play --quiet " + fmt: [zr, "play", f, "--quiet"],
            "cat": ["sh", "-c", "cat \"$0\" > /dev/null", f],
            "ffmpeg -c copy -f null" + (" (mkv)" if fmt == "dav" else ""):
                ["ffmpeg", "-nostdin", "-v", "error", "-i", peer, "-c", "copy", "-f", "null", "-"],
        }
        report("play %s (%.0f MB)" % (fmt, os.path.getsize(f) / 1e6), measure(cmds, a.runs),
               "zrrecord play --quiet " + fmt)

    # Descriptions and seeks: the long file beside the short one.
    half = datetime.timedelta(seconds=long_s // 2)
    for fmt in ("dav", "avi", "mp4"):
        origin = datetime.datetime(2026, 1, 1) if fmt == "dav" else datetime.datetime(2000, 1, 1)
        target = (origin + half).strftime("%Y-%m-%dT%H:%M:%S")
        starget = (origin + datetime.timedelta(seconds=a.short_seconds // 2)).strftime("%Y-%m-%dT%H:%M:%S")
        big, small = out("long." + fmt), out("short." + fmt)
        cmds = {
            "info long": [zr, "info", big],
            "info short": [zr, "info", small],
            "seek long": [zr, "play", big, "--seek", target, "--len", "1", "--quiet"],
            "seek short": [zr, "play", small, "--seek", starget, "--len", "1", "--quiet"],
        }
        r = measure(cmds, a.runs)
        print("-- describe and seek %s (%.0f MB vs %.1f MB)" % (fmt, os.path.getsize(big) / 1e6,
                                                                os.path.getsize(small) / 1e6))
        for what in ("info", "seek"):
            tl, ml = r[what + " long"]
            ts, ms = r[what + " short"]
            print("  %-5s long %.3f s (%.1f MB peak), short %.3f s (%.1f MB peak): %.2fx" % (
                what, tl, ml / 1024.0, ts, ms / 1024.0, tl / ts))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
