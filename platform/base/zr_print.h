// Debug output. Goes to standard error unless the host redirects it.
#pragma once

#include "zr_types.h"

extern "C" {
ZRBASE_API int ZrPrintf(const char* fmt, ...) ZR_PRINTF_FORMAT(1, 2);
// Every formatted text goes to sink(ctx, text) instead; null restores standard error.
typedef void (*ZrPrintSink)(void* ctx, const char* text);
ZRBASE_API void ZrSetPrintSink(ZrPrintSink sink, void* ctx);
}
