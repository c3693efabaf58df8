// Boost.Beast server; see server.hpp. One session object per connection, kept
// alive by the completion handlers that hold it; the server's own set of
// sessions exists only so that shutdown can close the idle ones and, at the
// deadline, all of them.
#include "httpapi/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.hpp"
#include "base/net.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "httpapi/gather_send.hpp"
#include "httpapi/request_parser.hpp"

namespace rozi::httpapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The text of the exception being handled; call only inside a catch block.
std::string caughtText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& kv) { return base::EqualFold(kv.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

std::string Chunk(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (auto p : parts) size += p.size();
  char line[2 * sizeof(size_t) + 2];
  const auto r = std::to_chars(line, line + sizeof line, size, 16);
  std::string out;
  out.reserve(static_cast<size_t>(r.ptr - line) + size + 4);
  out.append(line, r.ptr).append("\r\n");
  for (auto p : parts) out.append(p);
  out.append("\r\n");
  return out;
}

class Session;

// Runs the handlers' blocking work (Response::offThread) one job after the
// other, in the order the requests arrived, off the io_context's thread. A
// connection has at most one job at a time (it reads its next request only
// after the reply), so the connection cap bounds the queue: a burst of saves
// waits its turn rather than being refused. Jobs already queued when it is
// stopped still run: each is a request whose client waits for it.
class OffThreadWorker {
 public:
  void Submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }

 private:
  void loop(std::stop_token stop) {
    base::BlockSignalsInThisThread();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        if (!cv.wait(lock, stop, [this] { return !jobs.empty(); })) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  std::mutex mu;  // guards jobs
  std::condition_variable_any cv;
  std::deque<std::function<void()>> jobs;
  std::jthread thread{[this](std::stop_token stop) { loop(stop); }};  // last: joined first
};

// Frames one stream write may gather: the first chunk or a keep-alive, and
// the source's frames (its queue holds at most four).
constexpr size_t kGather = 6;

// One stream's gather write of a broadcast, tried at once without blocking.
// Prepared and finished on the I/O thread; only the send itself may run on a
// helper of the SendPool.
struct SendJob {
  Session* session = nullptr;
  int fd = -1;
  std::array<iovec, kGather> parts{};
  size_t n = 0;     // parts in use
  size_t next = 0;  // the first part not sent whole
  beast::error_code ec;
};

// The send of one job: as much as the socket takes now (GatherSend).
void sendNow(SendJob& j) { j.ec = GatherSend(j.fd, std::span<iovec>(j.parts.data(), j.n), j.next); }

// Helpers for a broadcast's sends. Most of what a broadcast costs is the
// kernel's work in each stream's send; done by the I/O thread alone, the last
// of thousands of streams waits for all the others, while other cores sit
// idle. So the sends of one walk are shared out between the I/O thread and
// these helpers, which do nothing but the send system call for sockets the
// I/O thread hands them while it waits; every other step of a stream stays
// on the I/O thread. Made on first use, so a service without many streams
// has no extra thread.
class SendPool {
 public:
  explicit SendPool(size_t helpers) {
    for (size_t i = 0; i < helpers; ++i) helpers_.emplace_back([this](std::stop_token stop) { helperLoop(stop); });
  }
  ~SendPool() {
    for (auto& h : helpers_) h.request_stop();
  }
  SendPool(const SendPool&) = delete;
  SendPool& operator=(const SendPool&) = delete;

  // Sends every job, on this thread and the helpers; returns when all are
  // sent and no helper still looks at jobs.
  void Run(std::vector<SendJob>& jobs) {
    {
      std::lock_guard lock(mu_);
      jobs_ = &jobs;
      next_.store(0, std::memory_order_relaxed);
      ++generation_;
    }
    cv_.notify_all();
    work(jobs);
    std::unique_lock lock(mu_);
    jobs_ = nullptr;  // a helper that wakes from now on finds nothing to do
    left_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  // Jobs are taken a few at a time: streams differ in cost, and a helper the
  // scheduler delays takes fewer.
  static constexpr size_t kTake = 16;

  void work(std::vector<SendJob>& jobs) {
    for (;;) {
      const size_t first = next_.fetch_add(kTake, std::memory_order_relaxed);
      if (first >= jobs.size()) return;
      const size_t end = std::min(first + kTake, jobs.size());
      for (size_t i = first; i < end; ++i) sendNow(jobs[i]);
    }
  }

  void helperLoop(std::stop_token stop) {
    base::BlockSignalsInThisThread();
    uint64_t seen = 0;
    for (;;) {
      std::vector<SendJob>* jobs = nullptr;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [&] { return generation_ != seen; })) return;
        seen = generation_;
        if (jobs_ == nullptr) continue;
        jobs = jobs_;
        ++active_;
      }
      work(*jobs);
      {
        std::lock_guard lock(mu_);
        --active_;
      }
      left_.notify_one();
    }
  }

  std::mutex mu_;  // guards jobs_, generation_ and active_
  std::condition_variable_any cv_;
  std::condition_variable_any left_;
  std::vector<SendJob>* jobs_ = nullptr;  // the walk being sent; null between walks
  uint64_t generation_ = 0;               // one per walk, so a helper joins each walk at most once
  size_t active_ = 0;                     // helpers working on jobs_
  std::atomic<size_t> next_{0};           // the next job not taken
  std::vector<std::jthread> helpers_;     // last: stopped and joined first
};

// Connections allowed at once: each holds one socket (event streams share
// their wake-up descriptor); a reserve stays free for the spool, the uploader
// and the intake.
size_t sessionLimit() {
  constexpr size_t kReserve = 128;
  constexpr size_t kMost = 20000;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMost;
  const size_t n = lim.rlim_cur > kReserve + 16 ? lim.rlim_cur - kReserve : 16;
  return std::min(n, kMost);
}

// The event streams that share one wake-up descriptor. The descriptor is
// watched while the group has members and released (never closed: a source
// owns it) when the last one leaves.
struct WakeGroup {
  std::optional<asio::posix::stream_descriptor> fd;
  std::vector<Session*> members;
};

struct Server::Impl {
  Impl(Handler h, std::chrono::milliseconds t, std::function<void(Response&)> b)
      : handler(std::move(h)), baseHeaders(std::move(b)), headerTimeout(t), maxSessions(sessionLimit()) {}
  ~Impl() { ioc.stop(); }

  void accept();
  void beginShutdown(std::chrono::milliseconds deadline);
  void sessionEnded(Session* s);

  // Event streams: joining and leaving the group of their wake-up descriptor.
  std::shared_ptr<WakeGroup> joinWakeGroup(Session* s, int fd, size_t& slot);
  void leaveWakeGroup(const std::shared_ptr<WakeGroup>& g, size_t slot);
  void watchWake(std::shared_ptr<WakeGroup> g);
  // The keep-alive chunk for that frame, shared by the streams that send it.
  Frame keepAliveChunk(const std::string& frame);

  // Declared before the io_context so that sessions destroyed with pending
  // handlers can still unregister themselves.
  std::set<Session*> sessions;
  std::unordered_map<int, std::shared_ptr<WakeGroup>> wakeGroups;
  std::vector<Session*> wakeWalk;  // the members being woken; reused
  std::vector<SendJob> sendJobs;   // the walk's writes; reused
  // Helpers for the sends of a walk over many streams (SendPool).
  static constexpr size_t kSharedWalk = 64;  // fewer streams: not worth a thread's wake-up
  static constexpr size_t kMostSendHelpers = 3;
  SendPool* sendHelpers();  // null: no helpers (one core, or none could be started)
  std::unique_ptr<SendPool> sendPool;
  bool sendPoolTried = false;
  std::string lastKeepAliveFrame;
  Frame lastKeepAliveChunk;
  // Where the bytes a streaming client sends go (they are ignored): one
  // buffer for all of them, as the reads happen on this thread one at a time.
  std::array<char, 4096> sink{};
  bool stopping = false;
  Handler handler;
  std::function<void(Response&)> baseHeaders;
  std::chrono::milliseconds headerTimeout;
  size_t maxSessions;

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer deadlineTimer{ioc};
  asio::steady_timer acceptRetry{ioc};
  // After the io_context: joined before it goes, so a job's last post finds
  // it still there.
  OffThreadWorker worker;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server) : stream_(std::move(socket)), server_(server) {
    server_.sessions.insert(this);
  }
  ~Session() {
    if (streaming_ && !ended_) {
      if (group_) server_.leaveWakeGroup(group_, groupSlot_);
      source_->End();
    }
    server_.sessionEnded(this);
  }

  void Start() { readRequest(); }

  // True while waiting for a request of which no byte has arrived yet, and for
  // an event stream: neither has a reply in progress that shutdown should
  // let finish.
  bool Idle() const { return streaming_ || (waiting_ && buffer_.size() == 0 && (!parser_ || !parser_->got_some())); }
  void Close() {
    if (streaming_ && !ended_) return endStream();
    if (offThreadWait_) offThreadWait_->cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  void readRequest() {
    ResetRequestParser(parser_);
    waiting_ = true;
    stream_.expires_after(server_.headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->onHeader(CheckHead(ec, n));
    });
  }

  void onHeader(beast::error_code ec) {
    waiting_ = false;
    if (ec) return onReadError(ec);
    stream_.expires_never();
    if (parser_->is_done()) return onRequest();
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code e, size_t) {
      if (e) return self->onReadError(e);
      self->onRequest();
    });
  }

  void onReadError(beast::error_code ec) {
    if (!AnswersBadRequest(ec)) return Close();
    send(serverReply(400, "400 Bad Request"), false);
  }

  // A reply the server makes itself, with the handler's base headers.
  Response serverReply(int status, std::string body) const {
    Response r;
    if (server_.baseHeaders) server_.baseHeaders(r);
    r.status = status;
    r.SetHeader("Content-Type", "text/plain; charset=utf-8");
    r.SetHeader("Connection", "close");
    r.body = std::move(body);
    return r;
  }

  void onRequest() {
    const bool keepAlive = parser_->get().keep_alive();
    Request req = TakeRequest(*parser_);
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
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

    Response res;
    res.headOnly = req.method == "HEAD";
    if (!runHandler(req, res)) {
      // Whatever the handler left half done is dropped, a stream included.
      if (res.stream) res.stream->End();
      const bool headOnly = res.headOnly;
      res = serverReply(500, "500 Internal Server Error");
      res.headOnly = headOnly;
      return send(std::move(res), false);
    }
    if (res.offThread) return runOffThread(std::move(res), keepAlive);
    if (res.stream) {
      if (!res.headOnly && !server_.stopping) return startStream(std::move(res));
      res.stream->End();
      res.stream.reset();
    }
    send(std::move(res), keepAlive && !server_.stopping);
  }

  // False if the handler threw: the failure is logged and the reply is the
  // server's 500, so one bad request neither hangs its client nor ends the
  // service.
  bool runHandler(const Request& req, Response& res) {
    try {
      server_.handler(req, res);
      return true;
    } catch (...) {
      base::LogLine("http: " + req.method + " " + req.path + ": handler failed: " + caughtText());
      return false;
    }
  }

  // --- blocking work ---------------------------------------------------------

  // The worker fills the response; its completion comes back to this thread
  // through a post. Meanwhile a timer that never fires keeps the io_context
  // (and a shutdown) waiting for the reply, until Close gives up on it at the
  // shutdown deadline.
  void runOffThread(Response r, bool keepAlive) {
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
        base::LogLine("http: blocking work failed: " + caughtText());
        ok = false;
      }
      // The session goes back to its own thread with the post, and is never
      // released on this one.
      asio::post(executor, [self = std::move(self), res = std::move(res), ok, keepAlive] {
        self->offThreadDone(std::move(*res), ok, keepAlive);
      });
    };
    server_.worker.Submit(std::move(job));
  }

  void offThreadDone(Response r, bool ok, bool keepAlive) {
    offThreadWait_->cancel();
    if (!ok) {
      const bool headOnly = r.headOnly;
      r = serverReply(500, "500 Internal Server Error");
      r.headOnly = headOnly;
      keepAlive = false;
    }
    send(std::move(r), keepAlive && !server_.stopping);
  }

  // --- event streams -------------------------------------------------------

  // The head goes out through Beast's serializer as a chunked response; the
  // handler's body is the first chunk, written by pump once the head is out.
  // From then on every write is a gather write of shared frames straight to
  // the socket: nothing is copied per stream.
  void startStream(Response r) {
    streaming_ = true;
    source_ = std::move(r.stream);
    keepAlive_ = r.keepAlive;
    if (!r.body.empty()) inFlight_[0] = std::make_shared<const std::string>(Chunk({r.body}));
    if (keepAlive_.count() > 0) keepAliveChunk_ = server_.keepAliveChunk(r.keepAliveFrame);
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
    group_ = server_.joinWakeGroup(this, source_->WakeFd(), groupSlot_);
    if (!group_) return endStream();
    if (keepAlive_.count() > 0) {
      keepAliveTimer_.emplace(stream_.get_executor());
      nextKeepAlive_ = std::chrono::steady_clock::now() + keepAlive_;
      armKeepAlive();
    }
    watchClient();
  }

  void armKeepAlive() {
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
  void watchClient() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (self->ended_) return;
      if (ec) return self->endStream();
      // Bounded, so a client that floods cannot hold the thread; what is left
      // shows as readable again when the wait is re-armed.
      for (int i = 0; i < 16; ++i) {
        beast::error_code e;
        self->stream_.socket().read_some(asio::buffer(self->server_.sink), e);
        if (e == asio::error::would_block || e == asio::error::try_again) break;
        if (e) return self->endStream();
      }
      self->watchClient();
    });
  }

 public:
  // Sends what is ready: the first chunk, a due keep-alive, then the source's
  // frames, as gather writes. Called when the group's wake-up fires, when a
  // write completes and when a keep-alive falls due.
  //
  // The socket is non-blocking, so each gather write is tried at once: when
  // the socket takes it whole (the usual case: its buffer has room) there is
  // no completion handler to allocate, post and run, which is most of the
  // cost per stream once thousands share a broadcast. Only what it does not
  // take goes out asynchronously, and the stream takes no frames meanwhile.
  void pump() {
    for (;;) {
      SendJob j;
      if (!takeFrames(j)) return;
      sendNow(j);
      if (!sent(j)) return;
    }
  }

  // The first half of pump: takes what is ready into the write in flight
  // and describes it in j. False when there is nothing to send now.
  bool takeFrames(SendJob& j) {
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
    j.session = this;
    j.fd = stream_.socket().native_handle();
    j.n = n;
    j.next = 0;
    for (size_t i = 0; i < n; ++i) j.parts[i] = {const_cast<char*>(inFlight_[i]->data()), inFlight_[i]->size()};
    return true;
  }

  // The second half: what the try at once did. True when the socket took it
  // all and the source may have more.
  bool sent(SendJob& j) {
    if (j.ec) {
      endStream();
      return false;
    }
    if (j.next == j.n) {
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

  void clearWake() { source_->ClearWake(); }

 private:
  // False if the source threw: its stream ends, with one log line, and the
  // other connections go on.
  bool nextFrame(Frame& f) {
    try {
      f = source_->Next();
      return true;
    } catch (...) {
      base::LogLine("http: event stream ended: " + caughtText());
      return false;
    }
  }

  void onHeadWritten(beast::error_code ec) {
    head_.reset();
    writing_ = false;
    if (ended_) return;
    if (ec) return endStream();
    pump();
  }

  void onFramesWritten(beast::error_code ec) {
    writing_ = false;
    for (auto& f : inFlight_) f.reset();
    if (ended_) return;
    if (ec) return endStream();
    pump();
  }

  void endStream() {
    if (ended_) return;
    ended_ = true;
    if (keepAliveTimer_) keepAliveTimer_->cancel();
    if (group_) server_.leaveWakeGroup(group_, groupSlot_);
    group_.reset();
    source_->End();
    Close();
  }

  void send(Response r, bool keepAlive) {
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
      if (ec || !keepAlive || self->server_.stopping) return self->Close();
      self->readRequest();
    });
  }

  // A body in parts: the head through Beast's serializer, then the parts
  // straight from the handler's buffers (PartsOut).
  struct PartsOut {
    http::response<http::empty_body> head;
    std::optional<http::response_serializer<http::empty_body>> writer;
    std::vector<iovec> body;
    std::shared_ptr<const void> owner;
    std::function<void(beast::error_code)> done;
  };

  void sendParts(Response r, bool keepAlive) {
    auto out = std::make_shared<PartsOut>();
    out->head.version(11);
    out->head.result(static_cast<unsigned>(r.status));
    for (auto& [k, v] : r.headers) out->head.insert(k, v);
    out->head.keep_alive(keepAlive);
    size_t total = 0;
    for (const auto part : r.bodyParts) total += part.size();
    out->head.content_length(total);
    if (!r.headOnly) {
      out->body.reserve(r.bodyParts.size());
      for (const auto part : r.bodyParts) {
        if (!part.empty()) out->body.push_back({const_cast<char*>(part.data()), part.size()});
      }
    }
    out->owner = std::move(r.bodyOwner);
    out->done = [self = shared_from_this(), keepAlive](beast::error_code ec) {
      if (ec || !keepAlive || self->server_.stopping) return self->Close();
      self->readRequest();
    };
    http::async_write_header(stream_, out->writer.emplace(out->head),
                             [self = shared_from_this(), out](beast::error_code ec, size_t) {
                               if (ec) return out->done(ec);
                               self->sendBodyParts(out);
                             });
  }

  // The parts straight from the handler's buffers, as many a system call as
  // the socket takes, the rest once it has room again (gather_send.hpp).
  void sendBodyParts(const std::shared_ptr<PartsOut>& out) {
    size_t next = 0;
    const beast::error_code ec = GatherSend(stream_.socket().native_handle(), out->body, next);
    if (ec || next == out->body.size()) return out->done(ec);
    GatherSendWhenWritable(stream_.socket(), out->body, next, out, out->done);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  Server::Impl& server_;
  bool waiting_ = false;

  // Event stream state (used once a handler returned a stream). Kept small:
  // thousands of streams may be open, most of them idle.
  struct StreamHead {
    http::response<http::empty_body> head;
    std::optional<http::response_serializer<http::empty_body>> writer;
  };
  bool streaming_ = false;
  bool ended_ = false;
  bool writing_ = false;
  bool keepAliveDue_ = false;
  std::shared_ptr<StreamSource> source_;
  std::shared_ptr<WakeGroup> group_;
  size_t groupSlot_ = 0;  // this session's index in group_->members
  std::optional<asio::steady_timer> keepAliveTimer_;
  std::chrono::milliseconds keepAlive_{0};
  std::chrono::steady_clock::time_point nextKeepAlive_;
  Frame keepAliveChunk_;
  std::unique_ptr<StreamHead> head_;     // only while the head is being written
  std::array<Frame, kGather> inFlight_;  // the write in flight; [0] holds the first chunk until then

  std::optional<asio::steady_timer> offThreadWait_;  // while blocking work runs

  friend struct Server::Impl;
};

void Server::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      acceptRetry.expires_after(std::chrono::milliseconds(50));
      acceptRetry.async_wait([this](beast::error_code e) {
        if (!e && !stopping) accept();
      });
      return;
    }
    if (sessions.size() >= maxSessions) {
      beast::error_code ignored;
      socket.close(ignored);  // full: refuse rather than run out of descriptors
    } else {
      std::make_shared<Session>(std::move(socket), *this)->Start();
    }
    accept();
  });
}

void Server::Impl::beginShutdown(std::chrono::milliseconds deadline) {
  if (stopping) return;
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  // Copy: closing may end a session (and erase it) while we walk the set.
  const std::vector<Session*> current(sessions.begin(), sessions.end());
  for (Session* s : current) {
    if (s->Idle()) s->Close();
  }
  if (sessions.empty()) return;
  deadlineTimer.expires_after(deadline);
  deadlineTimer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    const std::vector<Session*> left(sessions.begin(), sessions.end());
    for (Session* s : left) s->Close();
  });
}

void Server::Impl::sessionEnded(Session* s) {
  sessions.erase(s);
  if (stopping && sessions.empty()) deadlineTimer.cancel();
}

std::shared_ptr<WakeGroup> Server::Impl::joinWakeGroup(Session* s, int fd, size_t& slot) {
  if (fd < 0) return nullptr;
  auto& g = wakeGroups[fd];
  if (!g) {
    auto fresh = std::make_shared<WakeGroup>();
    beast::error_code ec;
    fresh->fd.emplace(ioc);
    fresh->fd->assign(fd, ec);
    if (ec) {
      (void)fresh->fd->release();
      wakeGroups.erase(fd);
      return nullptr;
    }
    g = std::move(fresh);
    watchWake(g);
  }
  slot = g->members.size();
  g->members.push_back(s);
  return g;
}

void Server::Impl::leaveWakeGroup(const std::shared_ptr<WakeGroup>& g, size_t slot) {
  auto& m = g->members;
  if (slot >= m.size()) return;
  // Order does not matter to a wake-up: the last member takes the gap.
  if (slot + 1 != m.size()) {
    m[slot] = m.back();
    m[slot]->groupSlot_ = slot;
  }
  m.pop_back();
  if (!m.empty() || !g->fd) return;
  const int fd = g->fd->native_handle();
  // Release, not close: the descriptor belongs to the sources. Releasing
  // cancels the wait, whose handler still holds the group.
  (void)g->fd->release();
  g->fd.reset();
  if (auto it = wakeGroups.find(fd); it != wakeGroups.end() && it->second == g) wakeGroups.erase(it);
}

void Server::Impl::watchWake(std::shared_ptr<WakeGroup> g) {
  g->fd->async_wait(asio::posix::stream_descriptor::wait_read, [this, g](beast::error_code ec) {
    if (ec || !g->fd || g->members.empty()) return;
    // Clear, re-arm, then walk: a broadcast that lands during the walk is a
    // new signal that the re-armed wait sees, and a stream that is writing
    // takes its frames when its write completes, so nothing waits unseen.
    g->members.front()->clearWake();
    watchWake(g);
    wakeWalk.assign(g->members.begin(), g->members.end());
    SendPool* pool = wakeWalk.size() >= kSharedWalk ? sendHelpers() : nullptr;
    if (pool == nullptr) {
      for (Session* s : wakeWalk) s->pump();
      return;
    }
    sendJobs.clear();
    for (Session* s : wakeWalk) {
      if (s->takeFrames(sendJobs.emplace_back())) continue;
      sendJobs.pop_back();
    }
    pool->Run(sendJobs);
    // Each stream goes on alone: a partial write waits for room, a full
    // queue sends what is left in it.
    for (auto& j : sendJobs) {
      if (j.session->sent(j)) j.session->pump();
    }
  });
}

SendPool* Server::Impl::sendHelpers() {
  if (!sendPoolTried) {
    sendPoolTried = true;
    const unsigned cores = std::thread::hardware_concurrency();
    const size_t helpers = cores > 1 ? std::min<size_t>(cores - 1, kMostSendHelpers) : 0;
    if (helpers > 0) {
      try {
        sendPool = std::make_unique<SendPool>(helpers);
      } catch (const std::system_error& e) {
        // No thread to be had: the I/O thread sends alone, as with one core.
        base::LogLine(std::string("http: event streams without send helpers: ") + e.what());
      }
    }
  }
  return sendPool.get();
}

Frame Server::Impl::keepAliveChunk(const std::string& frame) {
  if (!lastKeepAliveChunk || frame != lastKeepAliveFrame) {
    lastKeepAliveFrame = frame;
    lastKeepAliveChunk = std::make_shared<const std::string>(Chunk({frame}));
  }
  return lastKeepAliveChunk;
}

Server::Server(Handler handler, std::chrono::milliseconds headerTimeout, std::function<void(Response&)> baseHeaders)
    : impl_(std::make_unique<Impl>(std::move(handler), headerTimeout, std::move(baseHeaders))) {}

Server::~Server() = default;

base::Status Server::Listen(const std::string& address) {
  const std::string what = "listen tcp " + address;
  // The same accepted forms and error texts as the UDP intake.
  auto resolved = base::ResolveListenAddress("listen tcp", address, SOCK_STREAM);
  if (!resolved) return resolved.error();
  std::vector<tcp::endpoint> candidates;
  for (const auto& a : *resolved) {
    tcp::endpoint ep;
    std::memcpy(ep.data(), &a.addr, a.len);
    ep.resize(a.len);
    candidates.push_back(ep);
  }

  auto& acc = impl_->acceptor;
  std::string lastError = "no address";
  for (const auto& ep : candidates) {
    beast::error_code e;
    acc.open(ep.protocol(), e);
    if (e) {
      lastError = "socket: " + e.message();
      continue;
    }
    acc.set_option(tcp::acceptor::reuse_address(true), e);
    if (ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), e);
    acc.bind(ep, e);
    if (e) {
      lastError = "bind: " + e.message();
      acc.close(e);
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      lastError = "listen: " + e.message();
      acc.close(e);
      continue;
    }
    return base::Ok();
  }
  return base::Error{what + ": " + lastError};
}

uint16_t Server::Port() const {
  beast::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

base::Status Server::Serve() {
  if (!impl_->acceptor.is_open()) return base::Error{"http: server is not listening"};
  impl_->accept();
  for (;;) {
    try {
      impl_->ioc.run();
      return base::Ok();
    } catch (...) {
      // A failure outside a handler (out of memory, out of descriptors) ends
      // the operation it hit, not the service: its completion handler is
      // dropped, and serving goes on.
      base::LogLine("http: connection dropped: " + caughtText());
    }
  }
}

void Server::Shutdown(std::chrono::milliseconds deadline) {
  asio::post(impl_->ioc, [impl = impl_.get(), deadline] { impl->beginShutdown(deadline); });
}

}  // namespace rozi::httpapi
