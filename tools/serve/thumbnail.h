// Still pictures for the recordings page: one key frame decoded with FFmpeg's
// libavcodec, scaled down and encoded as a JPEG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zrserve {

// codec: the module's video codec (1 H.264, 2 H.265, 14 JPEG). au: one access
// unit in Annex-B form with its parameter sets (a key frame as recorded).
// The picture is scaled to at most maxWidth pixels wide, keeping its aspect.
// False with a reason when it cannot be decoded.
bool EncodeThumbnail(int codec, const uint8_t* au, size_t n, int maxWidth, std::string& jpeg,
                     std::string& error);

}  // namespace zrserve
