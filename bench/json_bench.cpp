// Encoding cost of the JSON that leaves the service most often: one Sample (a
// broadcast, a batch member) and the 1200-sample history of the state document.
#include <benchmark/benchmark.h>

#include <vector>

#include "support/json_text.hpp"
#include "support/sample_fixture.hpp"

namespace {

using rozi::telemetry::Sample;

// The output string outlives the loop and clear() keeps its capacity in practice, so once the
// first pass has grown it, later passes time the encoding with little or no allocation.
void BM_EncodeSample(benchmark::State& state) {
  const Sample s = rozi::testsupport::FullSample();
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    rozi::base::JsonWriter w(out);
    rozi::telemetry::WriteSample(w, s);
    benchmark::DoNotOptimize(out.data());
    // Summed on every pass because SetBytesProcessed expects the total over all iterations, not
    // the size of one text.
    bytes += out.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeSample);

// Unlike BM_EncodeSample, each pass gets a new result and destroys it inside the loop, so creating
// and releasing it are timed too.
void BM_EncodeSampleFresh(benchmark::State& state) {
  const Sample s = rozi::testsupport::FullSample();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = rozi::testsupport::EncodeSample(s);
    benchmark::DoNotOptimize(r.value().data());
    bytes += r.value().size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeSampleFresh);

void BM_EncodeHistory1200(benchmark::State& state) {
  std::vector<Sample> history;
  // Filled before the timed loop, so building the samples is not measured.
  for (int i = 0; i < 1200; ++i) history.push_back(rozi::testsupport::FullSample(i));
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    rozi::base::JsonWriter w(out);
    w.BeginArray();
    for (const auto& s : history) rozi::telemetry::WriteSample(w, s);
    w.EndArray();
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  // Items are samples, not arrays: 10 iterations report 12000 items, which keeps the rate
  // comparable with BM_EncodeSample.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1200);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeHistory1200);

}  // namespace
