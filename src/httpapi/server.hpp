// The local HTTP/1.1 server: Boost.Beast behind a small interface so that the
// rest of the code never sees Beast or Asio. All connections are served by one
// io_context on the thread that calls Serve; a handler runs on that thread and
// must not block. Work that has to (a flush to storage) is handed back in
// Response::offThread and runs on the server's one worker thread; the reply
// waits for it, the other connections do not. When a broadcast wakes many
// event streams, their sends (the system calls only) are shared out between
// that thread and helper threads (one fewer than the cores, at most three,
// made on first use); every other step of every connection stays on the one
// thread.
//
// Limits: request headers must arrive within the header time-out (the wait for
// a request on a kept-alive connection counts), the head (request line, fields
// and the empty line) at most 64 KiB, body at most 1 MiB, and open connections
// bounded by the descriptor limit so that HTTP clients can never take the
// descriptors the spool needs. A handler that throws gets the server's 500 and
// one log line. Shutdown stops accepting, closes idle connections, lets active
// ones finish their response, and drops whatever is left at the deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace rozi::httpapi {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peerHost;  // remote address as text, without brackets or zone; empty if unknown
  uint16_t peerPort = 0;

  // The first header of that name (any case), or empty.
  std::string_view Header(std::string_view name) const;
};

// One piece of an open response, complete with its chunked-transfer framing
// (see Chunk), shared by every stream that sends it: the server writes it to
// each socket straight from this buffer.
using Frame = std::shared_ptr<const std::string>;

// The bytes of one chunk of the chunked transfer coding whose data is the
// parts one after another: size line, data, CRLF. Empty data would end the
// body, so callers never pass it.
std::string Chunk(std::initializer_list<std::string_view> parts);

// The source of a response that stays open and pushes frames as they come
// (the event stream). The server calls it on its own thread only.
//
// Sources may share one wake-up descriptor (the hub's): the server watches
// each distinct descriptor once, and when it fires clears it through one of
// its sources and asks every stream that shares it for its frames. That is one
// wake-up per broadcast for all the streams, not one per stream.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Becomes readable when frames may be ready (poll/epoll semantics, every
  // signal a new edge); the same for every source it wakes.
  virtual int WakeFd() const = 0;
  // Clears the wake-up signal, for every source that shares it.
  virtual void ClearWake() = 0;
  // The oldest frame ready now, or null when none is.
  virtual Frame Next() = 0;
  // The stream is over: the client went away or the server dropped it. Called
  // exactly once.
  virtual void End() = 0;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool headOnly = false;  // HEAD: headers as for GET, no body bytes

  // A body given as parts, sent one after another in gather writes instead of
  // body: a large document assembled from texts that already exist is then
  // never copied into one string. bodyOwner keeps the parts' bytes alive until
  // they are sent.
  std::vector<std::string_view> bodyParts;
  std::shared_ptr<const void> bodyOwner;

  // Set by a streaming handler: after the headers, body is sent as the first
  // chunk, then the source's frames as they come and keepAliveFrame (as a
  // chunk of its own) every keepAlive, each pushed to the client at once.
  // Taking more frames waits while a write is in flight, so a client that
  // stops reading holds the source back instead of growing a buffer here.
  std::shared_ptr<StreamSource> stream;
  std::chrono::milliseconds keepAlive{0};
  std::string keepAliveFrame;

  // Set by a handler whose reply needs blocking work: the server runs it on
  // its worker thread (one job at a time, in the order the requests arrived),
  // then sends the response as the function left it; if it throws, the
  // server's 500. At shutdown
  // a job that has started runs to its end; its reply goes out if that is
  // before the deadline.
  std::function<void(Response&)> offThread;

  // Replaces every earlier value of that header (any case).
  void SetHeader(std::string_view name, std::string_view value);
  std::string_view Header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

class Server {
 public:
  // baseHeaders is applied to the replies the server makes itself (a malformed
  // request's 400), so they carry the same headers as the handler's.
  Server(Handler handler, std::chrono::milliseconds headerTimeout,
         std::function<void(Response&)> baseHeaders = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on host:port (empty host: every local address).
  base::Status Listen(const std::string& address);
  // The bound port (useful after listening on port 0).
  uint16_t Port() const;
  // Serves until Shutdown has finished; returns an error if serving failed.
  base::Status Serve();
  // Safe from any thread, any number of times.
  void Shutdown(std::chrono::milliseconds deadline);

  struct Impl;  // Beast and Asio live behind this

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rozi::httpapi
