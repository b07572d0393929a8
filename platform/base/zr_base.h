// The base library: everything a host needs to make packets, times and URLs.
#pragma once

#include "media_desc.h"
#include "packet.h"
#include "zr_file.h"
#include "zr_g711.h"
#include "zr_list.h"
#include "zr_msg.h"
#include "zr_mutex.h"
#include "zr_print.h"
#include "zr_signal.h"
#include "zr_sps.h"
#include "zr_string.h"
#include "zr_thread.h"
#include "zr_time.h"
#include "zr_types.h"
#include "zr_url.h"
