// A connection whose reply is an event stream; see session.hpp. The head goes
// out through Beast's serializer as a chunked response; the handler's body is
// the first chunk, written by pump once the head is out. From then on every
// write is a gather write of shared frames straight to the socket: nothing is
// copied per stream. The stream's wake-ups come from its StreamFanout group.
#include "httpapi/session.hpp"

#include <sys/uio.h>

#include <array>
#include <memory>
#include <span>
#include <utility>

#include "base/log.hpp"
#include "httpapi/gather_send.hpp"

namespace rozi::httpapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

void Session::startStream(Response r) {
  streaming_ = true;
  source_ = std::move(r.stream);
  keepAlive_ = r.keepAlive;
  if (!r.body.empty()) inFlight_[0] = std::make_shared<const std::string>(Chunk({r.body}));
  if (keepAlive_.count() > 0) keepAliveChunk_ = context_.fanout.KeepAliveChunk(r.keepAliveFrame);
  // The request is done with: what a stream keeps is its socket, its queue
  // and a few pointers.
  parser_.reset();
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();

  head_ = std::make_unique<StreamHead>();
  auto& head = head_->head;
  head.result(static_cast<http::status>(r.status));
  head.version(11);
  for (const auto& [k, v] : r.headers) head.insert(k, v);
  head.chunked(true);
  writing_ = true;
  http::async_write_header(stream_, head_->writer.emplace(head),
                           [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeadWritten(ec); });

  beast::error_code ec;
  stream_.socket().non_blocking(true, ec);
  if (ec) return endStream();
  group_ = context_.fanout.Join(this, source_->WakeFd(), stream_.get_executor(), groupSlot_);
  if (!group_) return endStream();
  if (keepAlive_.count() > 0) {
    keepAliveTimer_.emplace(stream_.get_executor());
    nextKeepAlive_ = std::chrono::steady_clock::now() + keepAlive_;
    armKeepAlive();
  }
  watchClient();
}

void Session::armKeepAlive() {
  keepAliveTimer_->expires_at(nextKeepAlive_);
  keepAliveTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->ended_) return;
    // A fixed period from the stream's start, never reset by events; one
    // comment waiting is enough.
    self->nextKeepAlive_ += self->keepAlive_;
    self->keepAliveDue_ = true;
    self->pump();
    self->armKeepAlive();
  });
}

// The stream ends when the client goes away; anything it sends is read into
// the shared sink and ignored.
void Session::watchClient() {
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (self->ended_) return;
    if (ec) return self->endStream();
    // Bounded, so a client that floods cannot hold the thread; what is left
    // shows as readable again when the wait is re-armed.
    for (int i = 0; i < 16; ++i) {
      beast::error_code e;
      self->stream_.socket().read_some(asio::buffer(self->context_.sink), e);
      if (e == asio::error::would_block || e == asio::error::try_again) break;
      if (e) return self->endStream();
    }
    self->watchClient();
  });
}

void Session::pump() {
  for (;;) {
    SendJob j;
    if (!takeFrames(j)) return;
    j.Send();
    if (!sent(j)) return;
  }
}

// The first half of pump.
bool Session::takeFrames(SendJob& j) {
  if (ended_ || writing_) return false;
  size_t n = inFlight_[0] ? 1 : 0;  // the first chunk, before anything else
  if (keepAliveDue_) {
    keepAliveDue_ = false;
    inFlight_[n++] = keepAliveChunk_;
  }
  while (n < inFlight_.size()) {
    Frame f;
    if (!nextFrame(f)) {
      endStream();
      return false;
    }
    if (!f) break;
    inFlight_[n++] = std::move(f);
  }
  if (n == 0) return false;
  j.stream = this;
  j.fd = stream_.socket().native_handle();
  j.n = n;
  j.next = 0;
  for (size_t i = 0; i < n; ++i) j.parts[i] = {const_cast<char*>(inFlight_[i]->data()), inFlight_[i]->size()};
  return true;
}

// The second half of pump.
bool Session::sent(SendJob& j) {
  if (j.ec) {
    endStream();
    return false;
  }
  if (j.AllSent()) {
    for (auto& f : inFlight_) f.reset();
    return j.n == inFlight_.size();
  }
  // The rest waits for room in the socket's buffer.
  writing_ = true;
  auto rest = std::make_shared<std::array<iovec, kGather>>(j.parts);
  GatherSendWhenWritable(stream_.socket(), std::span<iovec>(rest->data(), j.n), j.next, rest,
                         [self = shared_from_this()](beast::error_code e) { self->onFramesWritten(e); });
  return false;
}

void Session::clearWake() { source_->ClearWake(); }

void Session::wakeSlotMoved(size_t slot) { groupSlot_ = slot; }

// False if the source threw: its stream ends, with one log line, and the
// other connections go on.
bool Session::nextFrame(Frame& f) {
  try {
    f = source_->Next();
    return true;
  } catch (...) {
    base::LogLine("http: event stream ended: " + CaughtText());
    return false;
  }
}

void Session::onHeadWritten(beast::error_code ec) {
  head_.reset();
  writing_ = false;
  if (ended_) return;
  if (ec) return endStream();
  pump();
}

void Session::onFramesWritten(beast::error_code ec) {
  writing_ = false;
  for (auto& f : inFlight_) f.reset();
  if (ended_) return;
  if (ec) return endStream();
  pump();
}

void Session::endStream() {
  if (ended_) return;
  ended_ = true;
  if (keepAliveTimer_) keepAliveTimer_->cancel();
  if (group_) context_.fanout.Leave(group_, groupSlot_);
  group_.reset();
  source_->End();
  Close();
}

}  // namespace rozi::httpapi
