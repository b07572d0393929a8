/*
 * Rewrites an MP4 recording into a second file through MP4Finalize, then reads the result back and
 * prints its tracks. The exit status follows MP4Finalize alone.
 */
#include "repair_mp4.h"

#include <cstdio>

#include "cli.h"
#include "mp4v2.h"

namespace zrtool {

int RepairMp4(const std::string& input, const std::string& output) {
  printf("repairing %s into %s\n", input.c_str(), output.c_str());
  char why[256] = {};
  int rc = MP4Finalize(input.c_str(), output.c_str(), why, sizeof why);
  if (rc != 0) return Fail(EXIT_FAILED, "repair: %s cannot be repaired (%d): %s", input.c_str(), rc, why);
  // The buffer starts zeroed, so text in it after a zero result is a remark from MP4Finalize.
  if (why[0]) printf("note: %s\n", why);
  MP4FileHandle h = MP4Read(output.c_str());
  uint32_t tracks = h ? MP4GetNumberOfTracks(h) : 0;
  for (uint32_t i = 0; i < tracks; ++i) {
    MP4TrackId id = MP4FindTrackId(h, (uint16_t)i);
    printf("track %u: %s, %u samples\n", (unsigned)id, MP4GetTrackType(h, id), (unsigned)MP4GetTrackNumberOfSamples(h, id));
  }
  MP4Close(h, 0);
  return EXIT_OK;
}

}  // namespace zrtool
