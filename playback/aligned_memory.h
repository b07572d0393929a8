// Aligned heap blocks. The system copies file data several times faster
// into memory aligned to 32 bytes or more, so the readers' read buffers are
// allocated here. Blocks are freed with ZrAlignedFree only.
#pragma once

#include <cstddef>
#include <cstdlib>
#if defined(_WIN32)
#include <malloc.h>
#endif

// A block of size bytes aligned to alignment (a power of two); null when
// memory ran out.
inline void* ZrAlignedAlloc(size_t alignment, size_t size) {
  size_t rounded = (size + alignment - 1) / alignment * alignment;
#if defined(_WIN32)
  return _aligned_malloc(rounded, alignment);
#else
  return aligned_alloc(alignment, rounded);
#endif
}

inline void ZrAlignedFree(void* p) {
#if defined(_WIN32)
  _aligned_free(p);
#else
  free(p);
#endif
}
