// Aligned heap blocks: the one allocator of the readers' read buffers and
// scan windows (the system copies file data fastest into memory aligned to
// a page or at least 32 bytes). Blocks are freed with ZrAlignedFree only.
#pragma once

#include <cstddef>
#include <cstdlib>
#if defined(_WIN32)
#include <malloc.h>
#endif

// A block of size bytes aligned to alignment (a power of two); its bytes are
// not cleared. Null when memory ran out or the size cannot be rounded up.
inline void* ZrAlignedAlloc(size_t alignment, size_t size) {
  if (alignment == 0 || size > (size_t)-1 - alignment) return nullptr;
  size_t rounded = (size + alignment - 1) / alignment * alignment;
  if (rounded == 0) rounded = alignment;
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
