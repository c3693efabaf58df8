// A connection's requests and replies; see session.hpp. The event stream side
// of the same class is in session_stream.cpp.
#include "httpapi/session.hpp"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "httpapi/gather_send.hpp"

namespace rozi::httpapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string CaughtText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void SessionContext::Opened(Session* s) { sessions.insert(s); }

void SessionContext::Ended(Session* s) {
  sessions.erase(s);
  if (stopping && sessions.empty()) allEnded();
}

Session::Session(tcp::socket socket, SessionContext& context) : stream_(std::move(socket)), context_(context) {
  context_.Opened(this);
}

Session::~Session() {
  if (streaming_ && !ended_) {
    if (group_) context_.fanout.Leave(group_, groupSlot_);
    source_->End();
  }
  context_.Ended(this);
}

void Session::Start() { readRequest(); }

bool Session::Idle() const {
  return streaming_ || (waiting_ && buffer_.size() == 0 && (!parser_ || !parser_->got_some()));
}

void Session::Close() {
  if (streaming_ && !ended_) return endStream();
  if (offThreadWait_) offThreadWait_->cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

// --- reading a request and running the handler --------------------------------

void Session::readRequest() {
  ResetRequestParser(parser_);
  waiting_ = true;
  stream_.expires_after(context_.headerTimeout);
  http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->onHeader(CheckHead(ec, n));
  });
}

void Session::onHeader(beast::error_code ec) {
  waiting_ = false;
  if (ec) return onReadError(ec);
  stream_.expires_never();
  if (parser_->is_done()) return onRequest();
  http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code e, size_t) {
    if (e) return self->onReadError(e);
    self->onRequest();
  });
}

void Session::onReadError(beast::error_code ec) {
  if (!AnswersBadRequest(ec)) return Close();
  send(serverReply(400, "400 Bad Request"), false);
}

void Session::onRequest() {
  const bool keepAlive = parser_->get().keep_alive();
  Request req = TakeRequest(*parser_);
  setPeer(req);

  Response res;
  res.headOnly = req.method == "HEAD";
  if (!runHandler(req, res)) {
    // Whatever the handler left half done is dropped, a stream included.
    if (res.stream) res.stream->End();
    return send(internalError(res.headOnly), false);
  }
  if (res.offThread) return runOffThread(std::move(res), keepAlive);
  if (res.stream) {
    if (!res.headOnly && !context_.stopping) return startStream(std::move(res));
    res.stream->End();
    res.stream.reset();
  }
  send(std::move(res), keepAlive && !context_.stopping);
}

// The peer's address as the handlers see it: without brackets or zone.
void Session::setPeer(Request& req) const {
  beast::error_code ec;
  const auto peer = stream_.socket().remote_endpoint(ec);
  if (ec) return;
  auto addr = peer.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    v6.scope_id(0);
    req.peerHost = v6.to_string();
  } else {
    req.peerHost = addr.to_string();
  }
  req.peerPort = peer.port();
}

// False if the handler threw: the failure is logged and the reply is the
// server's 500, so one bad request neither hangs its client nor ends the
// service.
bool Session::runHandler(const Request& req, Response& res) {
  try {
    context_.handler(req, res);
    return true;
  } catch (...) {
    base::LogLine("http: " + req.method + " " + req.path + ": handler failed: " + CaughtText());
    return false;
  }
}

// A reply the server makes itself, with the handler's base headers.
Response Session::serverReply(int status, std::string body) const {
  Response r;
  if (context_.baseHeaders) context_.baseHeaders(r);
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.SetHeader("Connection", "close");
  r.body = std::move(body);
  return r;
}

// The server's 500, for a handler or blocking work that threw.
Response Session::internalError(bool headOnly) const {
  Response r = serverReply(500, "500 Internal Server Error");
  r.headOnly = headOnly;
  return r;
}

// --- blocking work --------------------------------------------------------------

// The worker fills the response; its completion comes back to this thread
// through a post. Meanwhile a timer that never fires keeps the io_context
// (and a shutdown) waiting for the reply, until Close gives up on it at the
// shutdown deadline.
void Session::runOffThread(Response r, bool keepAlive) {
  std::function<void(Response&)> work = std::move(r.offThread);
  r.offThread = nullptr;
  auto res = std::make_shared<Response>(std::move(r));
  offThreadWait_.emplace(stream_.get_executor());
  offThreadWait_->expires_at(std::chrono::steady_clock::time_point::max());
  offThreadWait_->async_wait([self = shared_from_this()](beast::error_code) {});
  auto job = [self = shared_from_this(), executor = stream_.get_executor(), res, work = std::move(work),
              keepAlive]() mutable {
    bool ok = true;
    try {
      work(*res);
    } catch (...) {
      base::LogLine("http: blocking work failed: " + CaughtText());
      ok = false;
    }
    // The session goes back to its own thread with the post, and is never
    // released on this one.
    asio::post(executor, [self = std::move(self), res = std::move(res), ok, keepAlive] {
      self->offThreadDone(std::move(*res), ok, keepAlive);
    });
  };
  context_.worker->Submit(std::move(job));
}

void Session::offThreadDone(Response r, bool ok, bool keepAlive) {
  offThreadWait_->cancel();
  if (!ok) {
    r = internalError(r.headOnly);
    keepAlive = false;
  }
  send(std::move(r), keepAlive && !context_.stopping);
}

// --- sending a reply ------------------------------------------------------------

void Session::send(Response r, bool keepAlive) {
  if (!r.bodyParts.empty()) return sendParts(std::move(r), keepAlive);
  auto res = std::make_shared<http::response<http::string_body>>();
  res->version(11);
  res->result(static_cast<unsigned>(r.status));
  for (auto& [k, v] : r.headers) res->insert(k, v);
  res->keep_alive(keepAlive);
  if (r.headOnly) {
    res->content_length(r.body.size());
  } else {
    res->body() = std::move(r.body);
    res->prepare_payload();
  }
  http::async_write(stream_, *res, [self = shared_from_this(), res, keepAlive](beast::error_code ec, size_t) {
    self->replied(ec, keepAlive);
  });
}

namespace {

// The head as Beast's serializer writes it, in one string, so that it goes
// out in the same system call as the body's first parts: a head sent alone
// costs a system call and a segment of its own, and the body's first part
// then waits behind it.
std::string headText(http::response<http::empty_body>& head) {
  http::response_serializer<http::empty_body> sr{head};
  sr.split(true);
  std::string text;
  beast::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) text.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return text;
}

}  // namespace

void Session::sendParts(Response r, bool keepAlive) {
  auto out = std::make_shared<PartsOut>();
  {
    http::response<http::empty_body> head;
    head.version(11);
    head.result(static_cast<unsigned>(r.status));
    for (auto& [k, v] : r.headers) head.insert(k, v);
    head.keep_alive(keepAlive);
    size_t total = 0;
    for (const auto part : r.bodyParts) total += part.size();
    head.content_length(total);
    out->head = headText(head);
  }
  out->parts.reserve(1 + (r.headOnly ? 0 : r.bodyParts.size()));
  out->parts.push_back({out->head.data(), out->head.size()});
  if (!r.headOnly) {
    for (const auto part : r.bodyParts) {
      if (!part.empty()) out->parts.push_back({const_cast<char*>(part.data()), part.size()});
    }
  }
  out->owner = std::move(r.bodyOwner);
  out->done = [self = shared_from_this(), keepAlive](beast::error_code ec) { self->replied(ec, keepAlive); };
  sendAllParts(out);
}

// The head and the parts straight from the handler's buffers, as many a
// system call as the socket takes, the rest once it has room again
// (gather_send.hpp). Done comes later, never from within this call, as with
// Beast's own writes.
void Session::sendAllParts(const std::shared_ptr<PartsOut>& out) {
  size_t next = 0;
  const beast::error_code ec = GatherSend(stream_.socket().native_handle(), out->parts, next);
  if (ec || next == out->parts.size()) {
    asio::post(stream_.get_executor(), [out, ec] { out->done(ec); });
    return;
  }
  GatherSendWhenWritable(stream_.socket(), out->parts, next, out, out->done);
}

// The reply is out (or failed): the next request, or the end of the connection.
void Session::replied(beast::error_code ec, bool keepAlive) {
  if (ec || !keepAlive || context_.stopping) return Close();
  readRequest();
}

}  // namespace rozi::httpapi
