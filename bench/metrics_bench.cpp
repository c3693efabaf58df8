// What counting one datagram costs the intake: a prometheus-cpp counter (a
// compare-and-swap loop on an atomic double) against a relaxed atomic add and
// against the single-writer load and store the forwarder uses; and what one
// scrape of GET /metrics costs the server's thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include "config/config.hpp"
#include "httpapi/metrics.hpp"
#include "live/hub.hpp"
#include "spool/spool.hpp"
#include "support/live_parts.hpp"
#include "upload/http_client.hpp"
#include "upload/uploader.hpp"

namespace {

using namespace rozi;

void BM_PrometheusCounterIncrement(benchmark::State& state) {
  prometheus::Registry registry;
  auto& counter = prometheus::BuildCounter().Name("bench_total").Help("bench").Register(registry).Add({});
  for (auto _ : state) counter.Increment();
  benchmark::DoNotOptimize(counter.Value());
}
BENCHMARK(BM_PrometheusCounterIncrement);

void BM_RelaxedFetchAdd(benchmark::State& state) {
  std::atomic<uint64_t> n{0};
  for (auto _ : state) n.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(n.load());
}
BENCHMARK(BM_RelaxedFetchAdd);

void BM_SingleWriterLoadStore(benchmark::State& state) {
  std::atomic<uint64_t> n{0};
  for (auto _ : state) n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(n.load());
}
BENCHMARK(BM_SingleWriterLoadStore);

void BM_Scrape(benchmark::State& state) {
  testsupport::LiveParts parts;
  if (!parts.makeParts(parts.tmp / "edge.json").empty()) {
    state.SkipWithError("setup failed");
    return;
  }
  httpapi::MetricsExposition exposition(parts.sources());
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = exposition.Scrape();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape);

}  // namespace
