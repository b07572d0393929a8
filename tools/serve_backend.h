// What `zrrecord serve` answers from: the catalogue of a root for cameras and
// spans, the clips across segments (clip_export) for clips and pictures.
#pragma once

#include <string>

#include "module_loader.h"
#include "segment_catalog.h"
#include "serve/web_server.h"

namespace zrtool {

class ServeBackend : public zrserve::Backend {
public:
  ServeBackend(Module& module, CatalogRoot& root) : m_module(module), m_root(root) {}

  zrserve::Found Cameras(std::vector<zrserve::CameraRange>& out, std::string& error) override;
  zrserve::Found Spans(const std::string& camera, int64_t from, int64_t to, std::vector<zrserve::TimeSpan>& out,
                       std::string& error) override;
  zrserve::Found Clip(const std::string& camera, int64_t from, double lenS, const std::string& outPath,
                      int64_t& start, int64_t& end, std::string& error) override;
  zrserve::Found KeyFrame(const std::string& camera, int64_t at, int& codec, std::string& au, int64_t& time,
                          std::string& error) override;

private:
  Module& m_module;
  CatalogRoot& m_root;  // its catalogue takes calls from several threads
};

}  // namespace zrtool
