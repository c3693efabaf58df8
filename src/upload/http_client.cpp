// libcurl easy and multi handle wrapper; see http_client.hpp.
#include "upload/http_client.hpp"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>

namespace rozi::upload {

namespace {

constexpr size_t kMaxReplyBody = 1 << 20;
// A reply body is drained up to this many bytes so that the connection can
// carry the next request; a longer one is cut off and the connection dropped,
// so that a runaway server costs neither memory nor the whole time limit.
constexpr size_t kDrainLimit = 64 * 1024;
// The longest single wait for socket activity. libcurl's own timers (name
// resolution, retries), the end of the no-progress limit and the
// cancellation wake-up end a wait sooner, so this only bounds a wait with
// nothing at all to do.
constexpr int kPollMillis = 60000;

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxReplyBody) return 0;  // a runaway reply aborts the transfer
  body->append(data, n);
  return n;
}

struct SListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SList = std::unique_ptr<curl_slist, SListFree>;

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What one transfer of Do has seen so far; the callbacks' shared record.
struct Transfer {
  const HttpRequest* request = nullptr;
  long code = 0;
  std::string reason;
  bool headersDone = false;  // the header block of a final (non-1xx) reply is complete
  std::string body;
  size_t received = 0;
  uint64_t headerBytes = 0;  // of every reply's header block, 1xx included
  off_t bodyStart = 0;       // where the streamed body began in BodyFd
  uint64_t handed = 0;       // bytes of BodyFd handed to libcurl since the body (re)started
  bool readEnded = false;    // BodyFd read to its end since the body (re)started
  int readErr = 0;
};

// Header lines arrive one at a time, the status line first; a 1xx reply is
// followed by another status line, which starts the record afresh.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->headerBytes += n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->code = 0;
    t->reason.clear();
    t->headersDone = false;
    t->body.clear();
    t->received = 0;
    // "HTTP/1.1 503 Service Unavailable", "HTTP/2 503"
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      long code = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') return n;  // libcurl refuses such a line itself
        code = code * 10 + (c - '0');
      }
      t->code = code;
      if (line.size() > sp + 4 && line[sp + 4] == ' ') t->reason = std::string(line.substr(sp + 5));
    }
  } else if (line.empty() && t->code >= 200) {
    t->headersDone = true;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const size_t keep = t->request->KeepBody;
  if (t->body.size() < keep) t->body.append(data, std::min(n, keep - t->body.size()));
  t->received += n;
  if (t->received > kDrainLimit) return CURL_WRITEFUNC_ERROR;
  return n;
}

size_t onRead(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  for (;;) {
    const ssize_t r = ::read(t->request->BodyFd, buf, size * count);
    if (r >= 0) {
      t->handed += static_cast<uint64_t>(r);
      t->readEnded = r == 0;
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    t->readErr = errno;
    return CURL_READFUNC_ABORT;
  }
}

// libcurl rewinds a streamed body when it must send the request again, for
// example on a kept-alive connection that the server had closed meanwhile.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (::lseek(t->request->BodyFd, t->bodyStart + static_cast<off_t>(offset), SEEK_SET) < 0) {
    return CURL_SEEKFUNC_FAIL;
  }
  t->handed = static_cast<uint64_t>(offset);
  t->readEnded = false;
  return CURL_SEEKFUNC_OK;
}

// The client's connections, so that the no-progress limit can ask the
// kernel what each has moved: libcurl opens and closes them through these.
curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN && a->socktype == SOCK_STREAM) static_cast<std::vector<int>*>(user)->push_back(fd);
  return fd;
}

int closeSocket(void* user, curl_socket_t fd) {
  auto* open = static_cast<std::vector<int>*>(user);
  open->erase(std::remove(open->begin(), open->end(), fd), open->end());
  return ::close(fd);
}

// Everything the transfer has moved so far, both ways: what the no-progress
// limit watches. The connections' own counts (bytes the peer acknowledged and
// bytes received, TLS and reply headers included) see progress before
// libcurl has a whole header line or body chunk to show for it.
uint64_t bytesMoved(CURL* c, const Transfer& t, const std::vector<int>& sockets) {
  curl_off_t up = 0;
  curl_off_t down = 0;
  curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &down);
  uint64_t moved = static_cast<uint64_t>(up) + static_cast<uint64_t>(down) + t.headerBytes;
  constexpr size_t kNeeded = offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info::tcpi_bytes_received);
  for (const int s : sockets) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && len >= kNeeded) {
      moved += info.tcpi_bytes_acked + info.tcpi_bytes_received;
    }
  }
  return moved;
}

// Settings every request of the client shares. Verification of the peer and
// its host name stays at libcurl's default (on); only the trusted bundle can
// be replaced, and only by the caller's own file.
void setCommon(CURL* c, const HttpClientOptions& o, char* errbuf, std::vector<int>* sockets) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, sockets);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, sockets);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.Timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!o.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.CAFile.c_str());
}

std::string curlText(CURLcode rc, const char* errbuf) {
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

// The URL must name http or https itself: libcurl would otherwise guess
// plain http for a bare host name and send the key in the clear.
std::string checkURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return "out of memory";
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return curl_url_strerror(rc);
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "no scheme in URL";
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return "unsupported protocol scheme \"" + s + "\"";
  return {};
}

bool controlChars(std::string_view v) {
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return true;
  }
  return false;
}

// The request's header lines for libcurl; the reason it cannot be sent, or
// empty. libcurl's own additions are switched off by naming them with no
// value: no "Expect: 100-continue" pause before a body, and no "Accept: */*",
// which would claim a preference the service does not have.
std::string headerList(const HttpRequest& req, SList& headers) {
  headers.reset(curl_slist_append(nullptr, "Expect:"));
  if (!headers || curl_slist_append(headers.get(), "Accept:") == nullptr) return "out of memory";
  for (const auto& [name, value] : req.Headers) {
    if (controlChars(value)) return "invalid value for header " + name;
    // "Name;" is libcurl's way to send a header whose value is empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (curl_slist_append(headers.get(), line.c_str()) == nullptr) return "out of memory";
  }
  return {};
}

// The settings of one request of Do, on top of setCommon's.
void setRequest(CURL* c, const HttpRequest& req, curl_slist* headers, Transfer& t) {
  // No overall limit: a capture over a slow uplink takes minutes and must
  // still arrive. drive abandons a request that stopped moving.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as built
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT reply is not the cloud's
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (req.BodyFd >= 0) {
    t.bodyStart = ::lseek(req.BodyFd, 0, SEEK_CUR);
    if (t.bodyStart < 0) t.bodyStart = 0;
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);  // no CURLOPT_INFILESIZE: the length is not declared
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
    if (req.Method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else {
    // The size first: without it libcurl would take the bytes for a C string.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.BodyBytes.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.BodyBytes.data());
    if (req.Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
}

// Whether the whole request body went out: every byte of it handed to libcurl
// (a streamed body read to its end) and counted by libcurl as sent, and no
// failure to send. libcurl's count of a chunked body takes in the chunks'
// framing, so it is at least, not exactly, the bytes handed.
bool bodySent(CURL* c, const HttpRequest& req, const Transfer& t, CURLcode rc) {
  if (rc == CURLE_SEND_ERROR) return false;
  curl_off_t up = 0;
  if (curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &up) != CURLE_OK || up < 0) return false;
  const auto sent = static_cast<uint64_t>(up);
  if (req.BodyFd < 0) return sent == req.BodyBytes.size();
  return t.readEnded && sent >= t.handed;
}

// How a transfer driven by drive ended.
struct Run {
  CURLcode rc = CURLE_OK;  // libcurl's result, once the transfer is done
  bool cancelled = false;  // the stop token was raised
  bool stalled = false;    // nothing moved for the limit
  std::string multiError;  // the multi interface itself failed
};

// Drives the transfer of c, added to m, until it is done, cancelled through
// stop, or has moved no byte for limit.
Run drive(CURLM* m, CURL* c, const std::stop_token& stop, const Transfer& t, const std::vector<int>& sockets,
          std::chrono::milliseconds limit) {
  Run run;
  uint64_t moved = 0;
  auto movedAt = std::chrono::steady_clock::now();
  // Raised from another thread, the stop token interrupts the wait below.
  std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
  for (;;) {
    if (stop.stop_requested()) {
      run.cancelled = true;
      return run;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc == CURLM_OK) {
      bool done = false;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
          run.rc = msg->data.result;
          done = true;
        }
      }
      if (done) return run;
      const auto now = std::chrono::steady_clock::now();
      if (const uint64_t n = bytesMoved(c, t, sockets); n != moved) {
        moved = n;
        movedAt = now;
      }
      const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(now - movedAt);
      if (still >= limit) {
        run.stalled = true;
        return run;
      }
      const auto wait = std::min<int64_t>(kPollMillis, (limit - still).count());
      mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(wait), nullptr);
    }
    if (mc != CURLM_OK) {
      run.multiError = curl_multi_strerror(mc);
      return run;
    }
  }
}

}  // namespace

void GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

std::string_view StatusText(long status) {
  static constexpr std::pair<long, std::string_view> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, text] : kTexts) {
    if (code == status) return text;
  }
  return {};
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : HttpClient(HttpClientOptions{timeout, {}}) {}

HttpClient::HttpClient(HttpClientOptions options)
    : curl_(curl_easy_init()), multi_(curl_multi_init()), options_(std::move(options)) {}

HttpClient::~HttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

base::Result<HttpReply> HttpClient::Get(const std::string& url) {
  auto* c = static_cast<CURL*>(curl_);
  if (c == nullptr) return base::Error{"http client: cannot initialise libcurl"};
  curl_easy_reset(c);
  HttpReply reply;
  char errbuf[CURL_ERROR_SIZE] = {};
  setCommon(c, options_, errbuf, &sockets_);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return base::Error{"GET " + url + ": " + curlText(rc, errbuf)};
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

base::Result<HttpResponse> HttpClient::Do(const HttpRequest& req) {
  const auto fail = [&req](std::string_view why) {
    std::string text = req.Method;
    text.append(" ").append(req.URL).append(": ").append(why);
    return base::Error{std::move(text)};
  };
  auto* c = static_cast<CURL*>(curl_);
  auto* m = static_cast<CURLM*>(multi_);
  if (c == nullptr || m == nullptr) return fail("cannot initialise libcurl");
  if (const std::string bad = checkURL(req.URL); !bad.empty()) return fail(bad);
  SList headers;
  if (const std::string bad = headerList(req, headers); !bad.empty()) return fail(bad);

  Transfer t;
  t.request = &req;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_reset(c);  // keeps the connections, clears the previous request's settings
  setCommon(c, options_, errbuf, &sockets_);
  setRequest(c, req, headers.get(), t);

  if (curl_multi_add_handle(m, c) != CURLM_OK) return fail("cannot start the transfer");
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options_.Timeout);
  const Run run = drive(m, c, req.Stop, t, sockets_, limit);
  // A removed handle leaves its connection in the multi handle's cache when the
  // transfer ended cleanly; an interrupted one is closed.
  curl_multi_remove_handle(m, c);

  if (t.readErr != 0) return base::SysError("read", req.BodyPath, t.readErr);
  // Once the header block of the final reply is in, the reply has arrived; a
  // failure while draining its body only ends the body early.
  if (t.headersDone) {
    HttpResponse resp;
    resp.Status = t.code;
    resp.Reason = std::move(t.reason);
    resp.Body = std::move(t.body);
    resp.BodySent = bodySent(c, req, t, run.rc);
    return resp;
  }
  if (run.cancelled) return fail("request cancelled");
  if (run.stalled) {
    return fail("timed out: nothing sent or received for " + std::to_string(limit.count()) + " ms");
  }
  if (!run.multiError.empty()) return fail(run.multiError);
  if (run.rc != CURLE_OK) return fail(curlText(run.rc, errbuf));
  // A clean end without a header block we could read (libcurl accepted it).
  HttpResponse resp;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.Status);
  resp.Reason = std::move(t.reason);
  resp.Body = std::move(t.body);
  resp.BodySent = bodySent(c, req, t, run.rc);
  return resp;
}

}  // namespace rozi::upload
