// The one export of libZrRecordServe.so.
#include "serve_api.h"

#include <cstdio>

namespace {

zrserve::WebServer* Create(zrserve::Backend* backend, const zrserve::ServeOptions* options) {
  // Both pointers are dereferenced at once, so neither may be null. The server copies the options
  // but keeps a reference to the backend, which must outlive it.
  return new zrserve::WebServer(*backend, *options);
}
bool Run(zrserve::WebServer* server, void (*onListening)(void*, int), void* ctx, char* error, size_t n) {
  std::string why;
  bool ok = server->Run(why, onListening, ctx);
  // A reason longer than the buffer is cut and still terminated; on success the buffer is left
  // untouched.
  if (!ok && error && n) snprintf(error, n, "%s", why.c_str());
  return ok;
}
void Stop(zrserve::WebServer* server) { server->Stop(); }
void Destroy(zrserve::WebServer* server) { delete server; }

const zrserve::ServeApi kApi = {zrserve::ZR_SERVE_API_VERSION, &Create, &Run, &Stop, &Destroy};

}  // namespace

extern "C" __attribute__((visibility("default"))) const zrserve::ServeApi* ZrServeApi() { return &kApi; }
