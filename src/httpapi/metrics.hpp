// The Prometheus exposition of GET /metrics: what the service has done, in the
// text format 0.0.4, through prometheus-cpp's core library (its metric model,
// registry and text serializer) and served by our own server.
//
// The figures stay where the work is done: the decoder's counts in the live
// state, the socket's in the intake's figures, the sampler's in its own, the
// spool's, the uploader's,
// the hub's and the forwarder's in their own relaxed atomics. A scrape copies
// them into metric families (a collectable of our own beside the registry), so
// the intake pays nothing for the exposition: the decoder counts anyway, and a
// library counter would add an atomic read-modify-write per datagram and per
// forwarding target where the forwarder's single-writer store is about twenty
// times cheaper (bench/metrics_bench.cpp). The only lock a scrape shares with
// the intake is the live store's, held in read mode for a copy of the
// datagram counters.
//
// Threads: Scrape runs on the HTTP server's thread; it may run alongside the
// tasks it reads from.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "httpapi/server.hpp"
#include "httpapi/sources.hpp"

namespace prometheus {
class Registry;
}

namespace rozi::httpapi {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class MetricsExposition {
 public:
  explicit MetricsExposition(const Sources& src);
  ~MetricsExposition();
  MetricsExposition(const MetricsExposition&) = delete;
  MetricsExposition& operator=(const MetricsExposition&) = delete;

  // Every family, as the body of a reply.
  std::string Scrape() const;

 private:
  Sources src_;
  // The families that are set once: build info and the process start time.
  std::unique_ptr<prometheus::Registry> fixed_;
};

// GET /metrics.
void metrics(const MetricsExposition& exposition, Response& res);

}  // namespace rozi::httpapi
