// Measurements the playback benchmarks share: delivery to a subscriber that
// counts, the file description, the plain read and ffmpeg as peers.
#ifndef ZR_BENCH_PLAYBACK_UTIL_H
#define ZR_BENCH_PLAYBACK_UTIL_H

#include <cstdint>
#include <string>

#include "bench_util.h"
#include "zr_interface.h"

namespace zrbench {

// The local reader's URL of a file: format is "dav", "avi" or "mp4".
std::string FileUrl(const char* format, const std::string& path);

// Seconds of a plain 1 MiB fread loop over the file, into a page-aligned
// buffer (the system copies several times faster into aligned memory than
// into a buffer 16 bytes off, as malloc gives one); the bytes read into *bytes.
double FreadLoop(const std::string& path, int64_t* bytes);

// Packets per second that the reader's playback thread hands to a
// subscriber, from the first packet to the end of the data; the count into
// *packets. Takes the reader over and releases it.
double DeliverRate(IZrStream* reader, const std::string& url, int64_t* packets);

// Seconds of one call of ZrRecordGetFileDesc's body on a one-file list.
double DescribeOnce(const char* format, const std::string& path);

// Packets of the file as ffprobe counts them: of its video stream, or of
// all its streams.
int64_t ProbePackets(const std::string& path, bool videoOnly);

// Packets per second of `ffmpeg -c copy -f null` over the file, 0 when it failed.
double FfmpegCopyRate(const std::string& path, int64_t packets);

}  // namespace zrbench

#endif  // ZR_BENCH_PLAYBACK_UTIL_H
