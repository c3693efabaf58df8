// The parts of a running service, in a temporary directory: the configuration
// store, a spool, an idle uploader (no cloud configured), the hub, a live
// store, a forwarder with no targets, a batch writer and the intake's and
// sampler's figures.
// A fixture derives from it beside testing::Test; the members are declared in
// the order they stand on each other, so the directory outlives everything
// made in it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "httpapi/sources.hpp"
#include "live/batch_writer.hpp"
#include "live/forwarder.hpp"
#include "live/hub.hpp"
#include "live/intake.hpp"
#include "live/lap_history.hpp"
#include "live/live_store.hpp"
#include "live/sampler.hpp"
#include "spool/spool.hpp"
#include "support/temp_dir.hpp"
#include "upload/uploader.hpp"

namespace rozi::testsupport {

// A live store a fixture can set to a picture no datagram makes (values out
// of range, text no game sends, a chosen age).
class EditableLiveStore : public live::LiveStore {
 public:
  using LiveStore::Edit;
};

class LiveParts {
 public:
  // Makes (or makes again) the parts from the configuration at configPath
  // (missing: the defaults), saved through configOps, and a spool in
  // tmp/spool. Returns what failed, or "" once everything stands:
  // ASSERT_EQ(makeParts(...), "").
  std::string makeParts(const std::string& configPath, spool::SpoolOptions options = {},
                        base::FileOps& configOps = base::SystemFileOps()) {
    batchWriter_.reset();
    if (spool_) spool_->SetRecordingErrorSink(nullptr);
    uploader_.reset();
    spool_.reset();  // one spool per directory at a time
    live_ = std::make_unique<EditableLiveStore>();
    auto store = config::LoadConfig(configPath, configOps);
    if (!store.ok()) return "configuration: " + store.error().text;
    store_ = std::move(*store);
    auto sp = spool::NewSpool(tmp / "spool", 15, std::move(options));
    if (!sp.ok()) return "spool: " + sp.error().text;
    spool_ = std::move(*sp);
    spool_->SetRecordingErrorSink([live = live_.get()](const base::Error& err) { live->ReportError(err); });
    batchWriter_ = std::make_unique<live::BatchWriter>(*spool_, *live_, samplerFigures_);
    uploader_ = std::make_unique<upload::Uploader>(*store_, *spool_,
                                                   std::make_unique<upload::HttpClient>(upload::HttpClientOptions{}));
    if (!forwarder_) {
      auto none = live::Forwarder::Open({});
      if (!none.ok()) return "forwarder: " + none.error().text;
      forwarder_ = std::move(*none);
    }
    return "";
  }

  // What the routes read, over these parts.
  httpapi::Sources sources() {
    return httpapi::Sources{*live_,         *store_,         *spool_,     *uploader_,      hub_,         lapHub_,
                            intakeFigures_, samplerFigures_, *forwarder_, historyFigures_, HistoryPath()};
  }
  // Where the routes look for the lap history: the service's place for it.
  std::string HistoryPath() const { return tmp.path() + "/spool/history.db"; }
  // What a sampler works with, over these parts.
  live::SamplerLinks links() { return live::SamplerLinks{*live_, hub_, *spool_, *store_, samplerFigures_}; }
  // A sampler over these parts, handing its batches to the parts' writer (its
  // own thread: a batch is on disk a moment after the flush tick).
  live::Sampler sampler() { return live::Sampler(links(), *batchWriter_); }

  TempDir tmp;
  live::IntakeFigures intakeFigures_;
  live::SamplerFigures samplerFigures_;
  live::HistoryFigures historyFigures_;
  std::unique_ptr<EditableLiveStore> live_;
  std::unique_ptr<config::ConfigStore> store_;
  std::unique_ptr<spool::Spool> spool_;
  live::Hub hub_;
  live::Hub lapHub_;
  std::unique_ptr<upload::Uploader> uploader_;
  std::unique_ptr<live::Forwarder> forwarder_;
  std::unique_ptr<live::BatchWriter> batchWriter_;
};

}  // namespace rozi::testsupport
