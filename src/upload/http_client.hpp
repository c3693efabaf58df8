// The HTTP client: libcurl behind one small class so its headers stay in one
// translation unit. Used by the status command (Get) and by the uploader (Do).
//
// Threads: one caller at a time per client; the uploader task owns its client.
// The only cross-thread call is the cancellation wake-up that Do registers on
// the request's stop token, which libcurl allows from any thread.
//
// Transport, as the uploader relies on it: one connection kept alive across
// requests where the server allows it (one easy and one multi handle for the
// client's life); HTTPS verified against the system trust store (libcurl's
// defaults, which on Debian are the ca-certificates bundle); HTTP/2 where a TLS
// server offers it, HTTP/1.1 otherwise; redirects not followed; the standard
// proxy variables honoured, as libcurl does.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace rozi::upload {

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpClientOptions {
  // Do abandons a request that has sent and received nothing for this long
  // (a silent cloud, a stalled connection); one that keeps moving bytes runs
  // to its end however slow the link. Get takes it as its overall limit.
  std::chrono::milliseconds Timeout{30000};
  // A PEM bundle to trust instead of the system's. Empty in the service; tests
  // point it at a throwaway authority. Verification is never switched off.
  std::string CAFile;
};

// One request of Do. The body is either BodyBytes, sent with its length
// declared, or, when BodyFd is set, the descriptor read from its current
// position to its end and streamed without a declared length (chunked on
// HTTP/1.1).
struct HttpRequest {
  std::string Method;
  std::string URL;
  // Sent in this order; the caller keeps names unique. Values must hold no
  // control characters.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string_view BodyBytes;
  int BodyFd = -1;
  std::string BodyPath;  // names BodyFd in a read error
  // Ends a pending request at once when raised.
  std::stop_token Stop;
  // How many bytes of the reply body to keep; the rest is drained unread.
  size_t KeepBody = 0;
};

struct HttpResponse {
  long Status = 0;
  // The reason phrase as the server sent it; empty where it sent none (HTTP/2).
  std::string Reason;
  // At most KeepBody bytes from the start of the body. A failure while reading
  // the body ends it early: the status line has arrived and is what counts.
  std::string Body;
  // Whether the whole request body went out before the transfer ended. A
  // server may answer before it has read the body, then close or stop
  // reading: its reply then speaks for bytes it never had.
  bool BodySent = false;
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any status is a reply; only transport failures are errors.
  base::Result<HttpReply> Get(const std::string& url);

  // Sends one request. Errors mean no response arrived (URL, connection, TLS,
  // no progress within the time limit, cancellation), worded "<method> <url>: <reason>". Header values
  // never appear in an error.
  base::Result<HttpResponse> Do(const HttpRequest& request);

 private:
  void* curl_;   // CURL*, reused so that connections are kept alive
  void* multi_;  // CURLM*, holding the connection cache and the wake-up for cancellation
  HttpClientOptions options_;
  // The TCP connections libcurl has open for this client (its socket
  // callbacks keep the list); read between the calls that drive a transfer.
  std::vector<int> sockets_;
};

// Once per process, before any thread starts.
void GlobalInit();

// The standard reason phrase of a status code (RFC 9110), empty for an
// unknown code.
std::string_view StatusText(long status);

}  // namespace rozi::upload
