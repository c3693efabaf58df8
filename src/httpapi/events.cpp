// The live event stream: every sample the hub broadcasts goes to the browser
// as a "state" event, the moment it is broadcast.
#include <algorithm>
#include <string>

#include "httpapi/routes.hpp"
#include "live/hub.hpp"

namespace rozi::httpapi {

namespace {

// One subscriber queue as the server's stream source. Unsubscribes when the
// stream ends, whichever way it ends.
class HubStream : public StreamSource {
 public:
  HubStream(live::Hub& hub) : hub_(hub), queue_(hub.Subscribe()) {}

  int WakeFd() const override { return queue_->Fd(); }

  void TakeFrames(std::string& out) override {
    queue_->ClearWake();
    while (auto m = queue_->Pop()) {
      out.append("event: state\ndata: ").append(*m).append("\n\n");
    }
  }

  void End() override { hub_.Unsubscribe(queue_); }

 private:
  live::Hub& hub_;
  std::shared_ptr<live::SubscriberQueue> queue_;
};

}  // namespace

void events(live::Runtime& rt, const Request& req, Response& res, std::chrono::milliseconds keepAlive) {
  res.status = 200;
  res.SetHeader("Content-Type", "text/event-stream");
  res.SetHeader("Cache-Control", "no-cache");
  res.SetHeader("X-Accel-Buffering", "no");
  if (req.method == "HEAD") return;
  auto stream = std::make_shared<HubStream>(rt.hub);
  if (stream->WakeFd() < 0) {
    // Out of descriptors: refuse this stream rather than serve a dead one.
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
