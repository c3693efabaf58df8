// The live event stream: every sample the hub broadcasts goes to the browser
// as a "state" event, the moment it is broadcast, framed once per broadcast
// for all the streams.
#include <algorithm>
#include <string>

#include "httpapi/routes.hpp"
#include "live/hub.hpp"

namespace rozi::httpapi {

namespace {

// The wire form of one broadcast: a "state" event as one chunk of its own.
std::string eventChunk(const telemetry::EncodedSample& e) { return Chunk({"event: state\ndata: ", e.json, "\n\n"}); }

// One subscriber queue as the server's stream source. Every stream of the hub
// shares the hub's wake-up descriptor, and every stream sends a broadcast's
// one chunk: made by whichever stream takes it first, then shared.
// Unsubscribes when the stream ends, whichever way it ends.
class HubStream : public StreamSource {
 public:
  explicit HubStream(live::Hub& hub) : hub_(hub), queue_(hub.Subscribe()) {}

  int WakeFd() const override { return hub_.WakeFd(); }
  void ClearWake() override { hub_.ClearWake(); }

  Frame Next() override {
    live::Message m = queue_->Pop();
    if (!m) return nullptr;
    const std::string& chunk = m->Wire(eventChunk);
    // Points at the chunk, owns the broadcast that holds it.
    return Frame(std::move(m), &chunk);
  }

  void End() override { hub_.Unsubscribe(queue_); }

 private:
  live::Hub& hub_;
  std::shared_ptr<live::SubscriberQueue> queue_;
};

}  // namespace

void events(live::Hub& hub, const Request& req, Response& res, std::chrono::milliseconds keepAlive) {
  res.status = 200;
  res.SetHeader("Content-Type", "text/event-stream");
  res.SetHeader("Cache-Control", "no-cache");
  res.SetHeader("X-Accel-Buffering", "no");
  if (req.method == "HEAD") return;
  auto stream = std::make_shared<HubStream>(hub);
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
