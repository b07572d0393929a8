// The readers' aligned allocator lives in the base library.
#pragma once

#include "zr_aligned_memory.h"
