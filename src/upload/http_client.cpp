// libcurl easy handle wrapper; see http_client.hpp.
#include "upload/http_client.hpp"

#include <curl/curl.h>

namespace rozi::upload {

namespace {

constexpr size_t kMaxReplyBody = 1 << 20;

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxReplyBody) return 0;  // a runaway reply aborts the transfer
  body->append(data, n);
  return n;
}

}  // namespace

void GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

HttpClient::HttpClient(std::chrono::milliseconds timeout) : curl_(curl_easy_init()), timeout_(timeout) {}

HttpClient::~HttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

base::Result<HttpReply> HttpClient::Get(const std::string& url) {
  auto* c = static_cast<CURL*>(curl_);
  if (c == nullptr) return base::Error{"http client: cannot initialise libcurl"};
  curl_easy_reset(c);
  HttpReply reply;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return base::Error{"GET " + url + ": " + (errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc))};
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace rozi::upload
