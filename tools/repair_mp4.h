// zrrecord repair of an MP4 recording, through the MP4 layer's finalising.
#pragma once

#include <string>

namespace zrtool {

// Writes output, a plain MP4 with every whole sample of input (a fragmented
// recording left by a killed recorder, or another writer's fragmented file);
// input is not touched. The program's exit status.
int RepairMp4(const std::string& input, const std::string& output);

}  // namespace zrtool
