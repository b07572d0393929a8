// The table through which zrrecord reaches its web library
// (libZrRecordServe.so, which links the HTTP server and FFmpeg's decoders):
// loaded only by `zrrecord serve`, so that the other commands start without.
#pragma once

#include <cstddef>

#include "web_server.h"

namespace zrserve {

enum { ZR_SERVE_API_VERSION = 1 };

struct ServeApi {
  int version;  // ZR_SERVE_API_VERSION
  // A server over backend; delete it with destroy.
  WebServer* (*create)(Backend* backend, const ServeOptions* options);
  // Binds and serves until stop; false with a reason in error (size n).
  bool (*run)(WebServer* server, void (*onListening)(void*, int), void* ctx, char* error, size_t n);
  // From any thread or a signal handler.
  void (*stop)(WebServer* server);
  void (*destroy)(WebServer* server);
};

typedef const ServeApi* (*ZrServeApiFn)();

}  // namespace zrserve
