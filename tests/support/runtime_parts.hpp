// A live runtime over the parts the service shares, in a temporary directory:
// the configuration store, a spool, an idle uploader (no cloud configured) and
// the hub. A fixture derives from it beside testing::Test; the members are
// declared in the order they stand on each other, so the directory outlives
// everything made in it and the runtime goes first.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "live/hub.hpp"
#include "live/runtime.hpp"
#include "spool/spool.hpp"
#include "support/temp_dir.hpp"
#include "upload/uploader.hpp"

namespace rozi::testsupport {

class RuntimeParts {
 protected:
  // Makes (or makes again) the runtime from the configuration at configPath
  // (missing: the defaults), saved through configOps, and a spool in
  // tmp/spool. Returns what failed, or "" once everything stands:
  // ASSERT_EQ(makeRuntime(...), "").
  std::string makeRuntime(const std::string& configPath, spool::SpoolOptions options = {},
                          base::FileOps& configOps = base::SystemFileOps()) {
    rt_.reset();
    uploader_.reset();
    spool_.reset();  // one spool per directory at a time
    auto store = config::LoadConfig(configPath, configOps);
    if (!store.ok()) return "configuration: " + store.error().text;
    store_ = std::move(*store);
    auto sp = spool::NewSpool(tmp / "spool", 15, std::move(options));
    if (!sp.ok()) return "spool: " + sp.error().text;
    spool_ = std::move(*sp);
    uploader_ = std::make_unique<upload::Uploader>(*store_, *spool_,
                                                   std::make_unique<upload::HttpClient>(upload::HttpClientOptions{}));
    rt_ = std::make_unique<live::Runtime>(*store_, *spool_, *uploader_, hub_);
    return "";
  }

  TempDir tmp;
  std::unique_ptr<config::ConfigStore> store_;
  std::unique_ptr<spool::Spool> spool_;
  live::Hub hub_;
  std::unique_ptr<upload::Uploader> uploader_;
  std::unique_ptr<live::Runtime> rt_;
};

}  // namespace rozi::testsupport
