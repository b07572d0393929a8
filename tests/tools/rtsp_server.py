#!/usr/bin/env python3
"""A live RTSP camera for the recorder's tests: GStreamer's RTSP server on a
free loopback port, serving H.264 from a live test picture and A-law from a
live noise source at rtsp://127.0.0.1:PORT/cam. It prints "PORT n" once it
listens, and ends on SIGTERM or SIGINT.

With --sent PREFIX it also writes what it sends, as it goes into the RTP
payloaders: PREFIX.h264 (the access units, Annex-B) with PREFIX.video (one
line per access unit: its running time in nanoseconds, and its bytes), and
PREFIX.alaw (the samples) with PREFIX.audio (a line per buffer: time and
bytes). With --audio aac the audio is AAC-LC instead (PREFIX.alaw then holds
its raw access units). Both streams' times are on the one pipeline clock from which the
RTP times are made.

Exit status 3 when GStreamer's RTSP server is not installed."""
import argparse
import signal
import sys

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtspServer
except (ImportError, ValueError) as e:
    print("no GStreamer RTSP server: %s" % e, file=sys.stderr)
    sys.exit(3)


class Log:
    """Writes the buffers that pass a pad and a line of times for each."""

    def __init__(self, prefix, data_ext, times_ext):
        self.data = open(prefix + data_ext, "wb")
        self.times = open(prefix + times_ext, "w")
        self.last = None  # running time, data and times offsets of the last buffer

    def probe(self, pad, info):
        buf = info.get_buffer()
        event = pad.get_sticky_event(Gst.EventType.SEGMENT, 0)
        if event is None:
            return Gst.PadProbeReturn.OK
        t = event.parse_segment().to_running_time(Gst.Format.TIME, buf.pts)
        # The buffer of the preroll comes again after the flush that starts
        # playing: it was not sent the first time.
        if self.last is not None and self.last[0] == t:
            self.data.seek(self.last[1])
            self.data.truncate()
            self.times.seek(self.last[2])
            self.times.truncate()
        self.last = (t, self.data.tell(), self.times.tell())
        ok, m = buf.map(Gst.MapFlags.READ)
        if ok:
            self.data.write(bytes(m.data))
            buf.unmap(m)
            self.data.flush()
            self.times.write("%d %d\n" % (t, buf.get_size()))
            self.times.flush()
        return Gst.PadProbeReturn.OK


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sent", default="")
    ap.add_argument("--size", default="160x120")
    ap.add_argument("--fps", type=int, default=25)
    ap.add_argument("--gop", type=int, default=25)
    ap.add_argument("--auth", default="", help="USER:PASSWORD that a client must give")
    ap.add_argument("--audio", default="alaw", choices=("alaw", "aac"),
                    help="aac: AAC-LC at 16 kHz mono from a live sine (RTP MPEG4-GENERIC)")
    args = ap.parse_args()
    Gst.init(None)
    w, h = args.size.split("x")
    launch = (("( videotestsrc is-live=true pattern=ball ! "
              "video/x-raw,width=%s,height=%s,framerate=%d/1 ! timeoverlay ! "
              "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=%d bframes=0 ! "
              "video/x-h264,stream-format=byte-stream,alignment=au ! "
              "rtph264pay name=pay0 pt=96 "
              + ("audiotestsrc is-live=true wave=white-noise samplesperbuffer=160 ! "
                 "audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1 pt=8 )"
                 if args.audio == "alaw" else
                 "audiotestsrc is-live=true wave=sine samplesperbuffer=1024 ! "
                 "audio/x-raw,rate=16000,channels=1 ! avenc_aac ! aacparse ! "
                 "rtpmp4gpay name=pay1 pt=97 )"))
              % (w, h, args.fps, args.gop))
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(True)
    logs = []

    def configured(factory, media):
        if not args.sent:
            return
        bin_ = media.get_element()
        for name, data_ext, times_ext in (("pay0", ".h264", ".video"), ("pay1", ".alaw", ".audio")):
            log = Log(args.sent, data_ext, times_ext)
            logs.append(log)
            pad = bin_.get_by_name(name).get_static_pad("sink")
            pad.add_probe(Gst.PadProbeType.BUFFER, log.probe)

    factory.connect("media-configure", configured)
    if args.auth:
        user, password = args.auth.split(":", 1)
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role("user", "media.factory.access", True)
        permissions.add_permission_for_role("user", "media.factory.construct", True)
        factory.set_permissions(permissions)
    server.get_mount_points().add_factory("/cam", factory)
    if server.attach(None) == 0:
        print("cannot listen", file=sys.stderr)
        sys.exit(1)
    print("PORT %d" % server.get_bound_port(), flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
