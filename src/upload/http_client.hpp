// The HTTP client: libcurl behind one small class so its headers stay in one
// translation unit. Used by the status command and by the uploader.
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace rozi::upload {

struct HttpReply {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  // timeout: overall limit per request, from connecting to the end of the reply.
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any status is a reply; only transport failures are errors.
  base::Result<HttpReply> Get(const std::string& url);

 private:
  void* curl_;  // CURL*, reused so that connections are kept alive
  std::chrono::milliseconds timeout_;
};

// Once per process, before any thread starts.
void GlobalInit();

}  // namespace rozi::upload
