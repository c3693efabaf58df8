// The local HTTP/1.1 server: Boost.Beast behind a small interface so that the
// rest of the code never sees Beast or Asio. All connections are served by one
// io_context on the thread that calls Serve; a handler runs on that thread and
// must not block.
//
// Limits: request headers must arrive within the header time-out (the wait for
// a request on a kept-alive connection counts), header block at most 64 KiB,
// body at most 1 MiB. Shutdown stops accepting, closes idle connections, lets
// active ones finish their response, and drops whatever is left at the deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  std::string peerHost;  // remote address as text, without brackets or zone
  uint16_t peerPort = 0;

  // The first header of that name (any case), or empty.
  std::string_view Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool headOnly = false;  // HEAD: headers as for GET, no body bytes

  // Replaces every earlier value of that header (any case).
  void SetHeader(std::string_view name, std::string_view value);
  std::string_view Header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

class Server {
 public:
  Server(Handler handler, std::chrono::milliseconds headerTimeout);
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
