// The DAV writer has no code of its own: see local_file_w.cpp.
#include "dav_file_w.h"
