// One connection of the HTTP server: reads a request, runs the handler, sends
// the reply (from one string, or a body in parts with gather writes), and for
// a reply that is an event stream, writes its frames until either side ends
// it. The session object is kept alive by the completion handlers that hold
// it; SessionContext::sessions exists only so that shutdown can close the idle
// ones and, at the deadline, all of them. session.cpp holds the request and
// reply side, session_stream.cpp the event stream side.
//
// Threads: the server's I/O thread only. Blocking work goes to the worker and
// comes back through a post; only the sends of a broadcast may run on the
// send helpers, through SendJob. No locks.
#pragma once

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "httpapi/off_thread_worker.hpp"
#include "httpapi/request_parser.hpp"
#include "httpapi/send_pool.hpp"
#include "httpapi/server.hpp"
#include "httpapi/stream_fanout.hpp"

namespace rozi::httpapi {

class Session;

// The text of the exception being handled; call only inside a catch block.
std::string CaughtText();

// What a connection needs of the server, and what the connections share. The
// server owns it, and it outlives every session: sessions destroyed with the
// io_context's pending handlers still unregister from it.
struct SessionContext {
  SessionContext(Handler h, std::chrono::milliseconds t, std::function<void(Response&)> b)
      : handler(std::move(h)), baseHeaders(std::move(b)), headerTimeout(t) {}

  // A session registers itself as it opens and unregisters as it ends.
  void Opened(Session* s);
  void Ended(Session* s);

  Handler handler;
  std::function<void(Response&)> baseHeaders;  // applied to the replies the server makes itself
  std::chrono::milliseconds headerTimeout;
  bool stopping = false;  // shutdown has begun

  std::set<Session*> sessions;     // the open ones
  std::function<void()> allEnded;  // called when the last one ends once stopping
  // The server's, kept there: it must be joined before the io_context goes,
  // and this must outlive the io_context.
  OffThreadWorker* worker = nullptr;
  StreamFanout fanout;
  // Where the bytes a streaming client sends go (they are ignored): one
  // buffer for all of them, as the reads happen on this thread one at a time.
  std::array<char, 4096> sink{};
};

class Session final : public std::enable_shared_from_this<Session>, public FanoutStream {
 public:
  Session(boost::asio::ip::tcp::socket socket, SessionContext& context);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start();
  // True while waiting for a request of which no byte has arrived yet, and for
  // an event stream: neither has a reply in progress that shutdown should
  // let finish.
  bool Idle() const;
  void Close();

  // The event stream, as the fan-out drives it (see FanoutStream).
  //
  // pump sends what is ready: the first chunk, a due keep-alive, then the
  // source's frames, as gather writes. Called when the group's wake-up fires,
  // when a write completes and when a keep-alive falls due.
  //
  // The socket is non-blocking, so each gather write is tried at once: when
  // the socket takes it whole (the usual case: its buffer has room) there is
  // no completion handler to allocate, post and run, which is most of the
  // cost per stream once thousands share a broadcast. Only what it does not
  // take goes out asynchronously, and the stream takes no frames meanwhile.
  void pump() override;
  bool takeFrames(SendJob& j) override;
  bool sent(SendJob& j) override;
  void clearWake() override;
  void wakeSlotMoved(size_t slot) override;

 private:
  using Stream = boost::beast::tcp_stream;
  using ErrorCode = boost::beast::error_code;

  // A body in parts: the head as Beast's serializer writes it, then the
  // parts straight from the handler's buffers, all in one gather.
  struct PartsOut {
    std::string head;
    std::vector<iovec> parts;  // the head, then the body's parts
    std::shared_ptr<const void> owner;
    std::function<void(ErrorCode)> done;
  };

  // An event stream's head while it is being written.
  struct StreamHead {
    boost::beast::http::response<boost::beast::http::empty_body> head;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>> writer;
  };

  // Reading a request and running the handler (session.cpp).
  void readRequest();
  void onHeader(ErrorCode ec);
  void onReadError(ErrorCode ec);
  void onRequest();
  void setPeer(Request& req) const;
  bool runHandler(const Request& req, Response& res);
  Response serverReply(int status, std::string body) const;
  Response internalError(bool headOnly) const;

  // Blocking work on the worker (session.cpp).
  void runOffThread(Response r, bool keepAlive);
  void offThreadDone(Response r, bool ok, bool keepAlive);

  // Sending a reply (session.cpp).
  void send(Response r, bool keepAlive);
  void sendParts(Response r, bool keepAlive);
  void sendAllParts(const std::shared_ptr<PartsOut>& out);
  void replied(ErrorCode ec, bool keepAlive);

  // The event stream (session_stream.cpp).
  void startStream(Response r);
  void armKeepAlive();
  void watchClient();
  bool nextFrame(Frame& f);
  void onHeadWritten(ErrorCode ec);
  void onFramesWritten(ErrorCode ec);
  void endStream();

  Stream stream_;
  boost::beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<RequestParser> parser_;
  SessionContext& context_;
  bool waiting_ = false;

  // Event stream state (used once a handler returned a stream). Kept small:
  // thousands of streams may be open, most of them idle.
  bool streaming_ = false;
  bool ended_ = false;
  bool writing_ = false;
  bool keepAliveDue_ = false;
  std::shared_ptr<StreamSource> source_;
  std::shared_ptr<WakeGroup> group_;
  size_t groupSlot_ = 0;  // this session's index in group_->members
  std::optional<boost::asio::steady_timer> keepAliveTimer_;
  std::chrono::milliseconds keepAlive_{0};
  std::chrono::steady_clock::time_point nextKeepAlive_;
  Frame keepAliveChunk_;
  std::unique_ptr<StreamHead> head_;     // only while the head is being written
  std::array<Frame, kGather> inFlight_;  // the write in flight; [0] holds the first chunk until then

  std::optional<boost::asio::steady_timer> offThreadWait_;  // while blocking work runs
};

}  // namespace rozi::httpapi
