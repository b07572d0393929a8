/*
 * Frames nested boxes on the writer, stacking their start offsets so that End closes the innermost
 * open box.
 */
#include "box_io.h"

namespace zrmp4 {

void BoxNest::Begin(uint32_t fourcc) {
  if (m_depth < kMaxDepth) m_starts[m_depth] = m_out.Size();
  ++m_depth;
  m_out.PutU32BE(0);
  m_out.PutFourCC(fourcc);
}

void BoxNest::Full(uint32_t fourcc, uint8_t version, uint32_t flags) {
  Begin(fourcc);
  m_out.PutU8(version);
  m_out.PutU24BE(flags);
}

void BoxNest::End() {
  if (m_depth == 0) return;
  --m_depth;
  if (m_depth < kMaxDepth) {
    // The size counts its own header: start 100, end 124 stores 24.
    const size_t at = m_starts[m_depth];
    (void)m_out.PatchU32BE(at, (uint32_t)(m_out.Size() - at));
  }
}

}  // namespace zrmp4
