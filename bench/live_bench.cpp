// The per-tick and per-request costs of the live service: one sample tick
// (lock, copy, history append, one encoding, offers) with 0, 100 and 1000
// subscribers, and the state document with a full 1200-sample history.
#include <benchmark/benchmark.h>

#include "httpapi/routes.hpp"
#include "live/hub.hpp"
#include "live/sampler.hpp"
#include "spool/spool.hpp"
#include "support/sample_fixture.hpp"
#include "support/temp_dir.hpp"
#include "upload/uploader.hpp"

namespace {

using namespace rozi;

struct World {
  World() {
    store = std::move(config::LoadConfig(tmp / "edge.json").value());
    spool = std::move(spool::NewSpool(tmp / "spool", 15).value());
    uploader = std::make_unique<upload::Uploader>(*store, *spool,
                                                  std::make_unique<upload::HttpClient>(upload::HttpClientOptions{}));
    rt = std::make_unique<live::Runtime>(*store, *spool, *uploader, hub);
    rt->state = testsupport::FullSample().State;
    rt->state.LastPacketAt = base::WallNow();
  }
  testsupport::TempDir tmp;
  std::unique_ptr<config::ConfigStore> store;
  std::unique_ptr<spool::Spool> spool;
  live::Hub hub;
  std::unique_ptr<upload::Uploader> uploader;  // idle: no cloud configured
  std::unique_ptr<live::Runtime> rt;
};

void BM_SampleTick(benchmark::State& state) {
  World w;
  std::vector<std::shared_ptr<live::SubscriberQueue>> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(w.hub.Subscribe());
  live::Sampler sampler(*w.rt);
  uint32_t frame = 1;
  for (auto _ : state) {
    {
      std::unique_lock lock(w.rt->mu);
      w.rt->state.FrameID = frame++;
    }
    sampler.SampleTick(base::WallNow());
    // Readers keep up: every queue is emptied, as by a reading browser.
    for (auto& q : subs) {
      while (q->Pop()) {
      }
    }
    if (sampler.Pending().size() > 64) sampler.Cancel();  // no spool: just drop
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  for (auto& q : subs) w.hub.Unsubscribe(q);
}
BENCHMARK(BM_SampleTick)->Arg(0)->Arg(100)->Arg(1000);

void BM_StateDocument1200(benchmark::State& state) {
  World w;
  for (int i = 0; i < 1200; ++i) w.rt->history.push_back(testsupport::FullSample(i));
  size_t bytes = 0;
  for (auto _ : state) {
    const auto snap = httpapi::snapshot(*w.rt);
    std::string body;
    body.reserve(2 << 20);
    base::JsonWriter jw(body);
    httpapi::WriteSnapshot(jw, snap);
    benchmark::DoNotOptimize(body.data());
    bytes += body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_StateDocument1200)->Unit(benchmark::kMillisecond);

}  // namespace
