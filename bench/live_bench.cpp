// The per-tick and per-request costs of the live service: one sample tick
// (lock, copy, one encoding, history append, offers) with 0, 100 and 1000
// subscribers, and the state document with a full 1200-sample history, both
// as it is assembled now (the samples' stored texts) and as it was (every
// sample copied under the lock and encoded again per request).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "httpapi/routes.hpp"
#include "live/hub.hpp"
#include "live/sampler.hpp"
#include "spool/spool.hpp"
#include "support/live_parts.hpp"
#include "support/sample_fixture.hpp"
#include "support/state_document.hpp"
#include "support/temp_dir.hpp"
#include "upload/uploader.hpp"

namespace {

using namespace rozi;

// The service's parts (an idle uploader: no cloud configured) over a live
// store that shows a full sample, just received.
struct World : testsupport::LiveParts {
  World() {
    if (const std::string failed = makeParts(tmp / "edge.json"); !failed.empty()) throw std::runtime_error(failed);
    live_->Edit([](telemetry::LiveState& state, base::MonoTime& lastDatagramAt) {
      state = testsupport::FullSample().State;
      const base::TimePoint now = base::TimePoint::Now();
      state.LastPacketAt = now.wall;
      lastDatagramAt = now.mono;
    });
  }
  // The history's samples as values, for the old assembly: the records keep
  // only their texts.
  std::vector<telemetry::Sample> samples;
};

void BM_SampleTick(benchmark::State& state) {
  World w;
  std::vector<std::shared_ptr<live::SubscriberQueue>> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(w.hub_.Subscribe());
  // As in the service: batches go to their own writer, off the ticking thread.
  live::Sampler sampler = w.sampler();
  uint32_t frame = 1;
  for (auto _ : state) {
    w.live_->Edit([&frame](telemetry::LiveState& s, base::MonoTime&) { s.FrameID = frame++; });
    sampler.SampleTick(base::TimePoint::Now());
    // Readers keep up: every queue is emptied, as by a reading browser.
    for (auto& q : subs) {
      while (q->Pop()) {
      }
    }
    if (sampler.Pending().size() > 64) sampler.Cancel();  // hands the batch over, as a flush tick does
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  for (auto& q : subs) w.hub_.Unsubscribe(q);
}
BENCHMARK(BM_SampleTick)->Arg(0)->Arg(100)->Arg(1000);

void fillHistory(World& w) {
  for (int i = 0; i < 1200; ++i) {
    w.samples.push_back(testsupport::FullSample(i));
    w.live_->Keep(telemetry::MakeSharedSample(w.samples.back()));
  }
}

// The document from the stored texts: pointers copied under the lock, the
// history's texts joined into one string. (The service sends the same bytes
// in parts, without joining them: state_latency.sh measures that.)
std::string stateDocument(World& w) {
  const auto snap = httpapi::snapshot(w.sources());
  std::string body;
  body.reserve(2 << 20);
  base::JsonWriter jw(body);
  testsupport::WriteSnapshot(jw, snap);
  return body;
}

// The assembly it replaced: the samples copied by value under the lock and
// each encoded again. Same bytes (checked below), the old cost.
std::string reencodedStateDocument(World& world) {
  telemetry::LiveState st;
  std::vector<telemetry::Sample> history;
  world.live_->Read([&](const telemetry::LiveState& s, const live::History&) {
    st = s;
    history = world.samples;
  });
  auto snap = httpapi::snapshot(world.sources());  // the other members, as the service takes them
  snap.history.clear();
  std::string body;
  body.reserve(2 << 20);
  base::JsonWriter w(body);
  w.BeginObject();
  w.PlainKey("cloud");
  w.BeginObject();
  w.PlainKey("configured");
  w.Bool(snap.config.CloudConfigured());
  w.PlainKey("lastError");
  w.String(snap.uploadError);
  w.PlainKey("url");
  w.String(snap.config.CloudURL);
  w.EndObject();
  w.PlainKey("history");
  w.BeginArray();
  for (const auto& sample : history) telemetry::WriteSample(w, sample);
  w.EndArray();
  w.PlainKey("spool");
  w.BeginObject();
  w.PlainKey("batches");
  w.Int(snap.batches);
  w.PlainKey("raw");
  w.Int(snap.raw);
  w.EndObject();
  w.PlainKey("state");
  telemetry::WriteLiveState(w, st);
  w.PlainKey("version");
  w.String(base::kVersion);
  w.EndObject();
  return body;
}

template <std::string (*Assemble)(World&)>
void BM_StateDocument(benchmark::State& state) {
  World w;
  fillHistory(w);
  if (stateDocument(w) != reencodedStateDocument(w)) {
    state.SkipWithError("the two assemblies differ");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = Assemble(w);
    benchmark::DoNotOptimize(body.data());
    bytes += body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_StateDocument<stateDocument>)->Name("BM_StateDocument1200")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateDocument<reencodedStateDocument>)
    ->Name("BM_StateDocument1200Reencoded")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
