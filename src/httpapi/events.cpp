// The live event streams: every sample the hub broadcasts goes to the browser
// as a "state" event (GET /events), every lap the lap history keeps as a
// "lap" event (GET /events/laps), the moment it is broadcast, framed once per
// broadcast for all the streams of its hub.
#include <algorithm>
#include <string>

#include "httpapi/routes.hpp"
#include "live/hub.hpp"

namespace rozi::httpapi {

namespace {

// The wire form of one broadcast: an event as one chunk of its own. A hub's
// streams all use the same one (Broadcast::Wire makes it once).
std::string stateChunk(const telemetry::EncodedSample& e) { return Chunk({"event: state\ndata: ", e.json, "\n\n"}); }
std::string lapChunk(const telemetry::EncodedSample& e) { return Chunk({"event: lap\ndata: ", e.json, "\n\n"}); }

// One subscriber queue as the server's stream source. Every stream of the hub
// shares the hub's wake-up descriptor, and every stream sends a broadcast's
// one chunk: made by whichever stream takes it first, then shared.
// Unsubscribes when the stream ends, whichever way it ends.
class HubStream : public StreamSource {
 public:
  using MakeChunk = std::string (*)(const telemetry::EncodedSample&);
  HubStream(live::Hub& hub, MakeChunk make) : hub_(hub), make_(make), queue_(hub.Subscribe()) {}

  int WakeFd() const override { return hub_.WakeFd(); }
  void ClearWake() override { hub_.ClearWake(); }

  Frame Next() override {
    live::Message m = queue_->Pop();
    if (!m) return nullptr;
    const std::string& chunk = m->Wire(make_);
    // Points at the chunk, owns the broadcast that holds it.
    return Frame(std::move(m), &chunk);
  }

  void End() override { hub_.Unsubscribe(queue_); }

 private:
  live::Hub& hub_;
  MakeChunk make_;
  std::shared_ptr<live::SubscriberQueue> queue_;
};

}  // namespace

void events(live::Hub& hub, EventKind kind, const Request& req, Response& res, std::chrono::milliseconds keepAlive) {
  res.status = 200;
  res.SetHeader("Content-Type", "text/event-stream");
  res.SetHeader("Cache-Control", "no-cache");
  res.SetHeader("X-Accel-Buffering", "no");
  if (req.method == "HEAD") return;
  auto stream = std::make_shared<HubStream>(hub, kind == EventKind::kLap ? lapChunk : stateChunk);
  if (stream->WakeFd() < 0) {
    // The hub could not make its wake-up descriptor (out of descriptors at
    // start-up): refuse this stream rather than serve a dead one.
    stream->End();
    res.status = 503;
    res.headers.erase(
        std::remove_if(res.headers.begin(), res.headers.end(),
                       [](const auto& h) { return h.first == "Cache-Control" || h.first == "X-Accel-Buffering"; }),
        res.headers.end());
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = "too many open streams\n";
    return;
  }
  res.stream = std::move(stream);
  res.body = "retry: 1000\n\n";
  res.keepAlive = keepAlive;
  res.keepAliveFrame = ": keepalive\n\n";
}

}  // namespace rozi::httpapi
