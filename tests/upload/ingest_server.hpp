// A small cloud ingest server for the upload tests: HTTP/1.1 on 127.0.0.1 (or
// HTTPS with a given certificate), one thread per connection, keep-alive,
// Content-Length and chunked request bodies. It records every request exactly
// as it arrived and counts accepted TCP connections; a handler decides each
// reply, which may also be a stall or a connection reset. A head handler may
// answer a request as soon as its header block is in, its body never read, as
// a careless cloud or proxy does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace rozi::uploadtest {

// Runs a scriptable HTTP server inside the test process and keeps what clients sent for later
// inspection. The constructor binds a free port and starts an acceptor thread, which gives each
// connection its own worker. A worker parses a request into a Received, records it, wakes waiting
// tests, asks the handler for a Reply and acts on it, then reads the next request from the same
// connection. Tests and threads share the request list, the connection count and the handler under
// one mutex. The destructor stops and joins the threads before it closes the listening socket.
struct Received {
  int conn = 0;  // number of the accepted connection it came on, from 1
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  bool chunked = false;

  // The value of a header, its name matched without regard to case.
  std::optional<std::string> Header(std::string_view name) const {
    // The first match wins, so a repeated header shows only its first value here; look in headers
    // for the others. The four-iterator form of equal also compares the lengths, so a prefix does
    // not match.
    for (const auto& [n, v] : headers) {
      if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
  // Header names in lower case, sorted.
  std::vector<std::string> HeaderNames() const {
    // A header sent twice is listed twice, which lets a test catch duplicates.
    std::vector<std::string> names;
    for (const auto& h : headers) {
      std::string n = h.first;
      std::transform(n.begin(), n.end(), n.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
      names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// What the handler wants done with a request. A default Reply is a 200 with an empty body, which
// is also what a server without a handler sends.
struct Reply {
  enum class Kind { Respond, Stall, Reset, Trickle };
  Kind kind = Kind::Respond;
  std::string statusLine = "HTTP/1.1 200 OK";
  std::string body;
  std::chrono::milliseconds every{0};  // Trickle: the pause before each byte

  static Reply Status(std::string line, std::string b = {}) {
    return Reply{Kind::Respond, std::move(line), std::move(b)};
  }
  static Reply Stall() { return Reply{Kind::Stall, {}, {}}; }
  static Reply Reset() { return Reply{Kind::Reset, {}, {}}; }
  // The whole reply, status line first, one byte at a time.
  static Reply Trickle(std::string line, std::chrono::milliseconds every) {
    // The body is empty but the Content-Length line is still sent. "HTTP/1.1 200 OK" therefore
    // makes 38 bytes, and a pause of 100 ms stretches the reply to at least 3.8 seconds.
    return Reply{Kind::Trickle, std::move(line), {}, every};
  }
};

// A reply sent right after a request's header block, its body left unread.
// Then the connection is closed (the unread bytes make it a reset), or held
// open and never read again until the server stops.
struct EarlyReply {
  std::string statusLine = "HTTP/1.1 200 OK";
  bool hold = false;
};

struct TlsIdentity {
  std::string certPem;
  std::string keyPem;
};

class IngestServer {
 public:
  using Handler = std::function<Reply(const Received&)>;
  // Sees the request without its body; nothing: the body is read and the
  // handler answers as usual.
  using HeadHandler = std::function<std::optional<EarlyReply>(const Received& head)>;

  // host: the IPv4 address to listen on; the socket belongs to the calling
  // thread's network namespace.
  explicit IngestServer(Handler handler = {}, std::optional<TlsIdentity> tls = std::nullopt,
                        std::string host = "127.0.0.1")
      : handler_(std::move(handler)), host_(std::move(host)) {
    // Plain sends also pass MSG_NOSIGNAL, but SSL_write offers no such flag, so TLS connections
    // depend on this process-wide setting.
    std::signal(SIGPIPE, SIG_IGN);  // a client that went away must not end the test program
    // Comes before the threads start, because ctx_ is read without the mutex from then on.
    if (tls) initTls(*tls);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads
    // back which. Servers can thus run side by side without agreeing on ports.
    if (listen_ < 0 || ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1 ||
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(wake_) != 0) {
      throw std::runtime_error("ingest server: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. Shutting the sockets down ends blocked reads, the notification ends stalled
  // replies, and the byte in the pipe ends the acceptor's poll. The acceptor is joined first
  // because it adds to workers_. The workers are joined without holding mu_, since each takes it
  // in forget().
  ~IngestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Only shut down, not closed: the descriptor belongs to the worker's Conn, which closes it.
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  IngestServer(const IngestServer&) = delete;
  IngestServer& operator=(const IngestServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const {
    return std::string(ctx_ != nullptr ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_);
  }

  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  void SetHeadHandler(HeadHandler h) {
    std::lock_guard lock(mu_);
    headHandler_ = std::move(h);
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Waits until n requests have arrived, for at most the bound.
  bool WaitForRequests(size_t n, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
  }

 private:
  // One connection's byte stream, plain or TLS.
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    // Bytes received but not yet consumed. They carry over from one request to the next, because a
    // read may end anywhere.
    std::string buf;

    ~Conn() {
      if (ssl != nullptr) SSL_free(ssl);
      if (fd >= 0) ::close(fd);
    }
    // End of stream, a reset and a TLS error all give false; callers treat each as the end of the
    // connection.
    bool fill() {
      char tmp[16384];
      const int n = ssl != nullptr ? SSL_read(ssl, tmp, sizeof tmp) : static_cast<int>(::recv(fd, tmp, sizeof tmp, 0));
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    bool line(std::string& out) {
      for (;;) {
        // Searches from the start again after each read, so a CR and LF that arrive in separate
        // reads are still found.
        const auto eol = buf.find("\r\n");
        if (eol != std::string::npos) {
          out = buf.substr(0, eol);
          buf.erase(0, eol + 2);
          return true;
        }
        if (!fill()) return false;
      }
    }
    bool exact(size_t n, std::string& out) {
      while (buf.size() < n) {
        if (!fill()) return false;
      }
      // Appends to out and does not replace it, which is how chunks of 5 and 3 bytes add up to a
      // body of 8.
      out.append(buf, 0, n);
      buf.erase(0, n);
      return true;
    }
    bool send(const std::string& data) {
      size_t off = 0;
      while (off < data.size()) {
        const size_t left = data.size() - off;
        const int n = ssl != nullptr ? SSL_write(ssl, data.data() + off, static_cast<int>(left))
                                     : static_cast<int>(::send(fd, data.data() + off, left, MSG_NOSIGNAL));
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
      }
      return true;
    }
  };

  void initTls(const TlsIdentity& id) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    std::unique_ptr<BIO, decltype(&BIO_free)> cb(
        BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size())), &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size())),
                                                 &BIO_free);
    X509* cert = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    // The context holds its own references after a successful use, so both are released here on
    // either path.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("ingest server: bad TLS identity");
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // The wake pipe is looked at before the listening socket, so a pending connection cannot
      // delay the stop.
      if (p[1].revents != 0) return;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      // Checked under the same lock that sets it. A connection added after the destructor went
      // through open_ would not be shut down, and joining its worker could hang.
      if (stopping_) {
        ::close(fd);
        return;
      }
      const int number = ++connections_;
      open_.push_back(fd);
      workers_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  void serve(int fd, int number) {
    Conn c;
    c.fd = fd;
    if (ctx_ != nullptr) {
      c.ssl = SSL_new(ctx_);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) return forget(c);
    }
    for (;;) {
      Received r;
      r.conn = number;
      if (!readHead(c, r)) break;
      HeadHandler early;
      {
        std::lock_guard lock(mu_);
        early = headHandler_;
      }
      if (const std::optional<EarlyReply> e = early ? early(r) : std::nullopt) {
        record(r);
        if (!c.send(e->statusLine + "\r\nContent-Length: 0\r\n\r\n") || !e->hold) break;
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_; });
        break;
      }
      if (!readBody(c, r)) break;
      const Handler h = record(r);
      const Reply reply = h ? h(r) : Reply{};
      if (reply.kind == Reply::Kind::Stall) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_; });
        break;
      }
      if (reply.kind == Reply::Kind::Reset) {
        linger l{1, 0};  // close with RST
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
      std::string out = reply.statusLine + "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      out += reply.body;
      if (reply.kind == Reply::Kind::Trickle) {
        bool sent = true;
        for (size_t i = 0; i < out.size() && sent; ++i) {
          std::this_thread::sleep_for(reply.every);
          sent = c.send(out.substr(i, 1));
        }
        if (!sent) break;
        continue;
      }
      if (!c.send(out)) break;
    }
    forget(c);
  }

  // Keeps the request and hands out the handler for its reply.
  Handler record(const Received& r) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      h = handler_;
    }
    cv_.notify_all();
    return h;
  }

  void forget(Conn& c) {
    std::lock_guard lock(mu_);
    // Must run before Conn closes the descriptor. Once closed, its number may be reused, and the
    // destructor would then shut down an unrelated file.
    open_.erase(std::remove(open_.begin(), open_.end(), c.fd), open_.end());
  }

  static bool readHead(Conn& c, Received& r) {
    std::string line;
    if (!c.line(line)) return false;
    const auto s1 = line.find(' ');
    const auto s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return false;
    r.method = line.substr(0, s1);
    r.target = line.substr(s1 + 1, s2 - s1 - 1);
    r.version = line.substr(s2 + 1);
    for (;;) {
      if (!c.line(line)) return false;
      if (line.empty()) break;
      const auto colon = line.find(':');
      if (colon == std::string::npos) return false;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    return true;
  }

  static bool readBody(Conn& c, Received& r) {
    std::string line;
    const auto te = r.Header("Transfer-Encoding");
    if (te && *te == "chunked") {
      r.chunked = true;
      for (;;) {
        if (!c.line(line)) return false;
        const size_t n = std::stoul(line, nullptr, 16);
        if (n == 0) break;
        std::string crlf;
        if (!c.exact(n, r.body) || !c.exact(2, crlf)) return false;
      }
      do {  // trailers up to the empty line
        if (!c.line(line)) return false;
      } while (!line.empty());
    } else if (const auto cl = r.Header("Content-Length")) {
      if (!c.exact(std::stoul(*cl), r.body)) return false;
    }
    return true;
  }

  Handler handler_;
  HeadHandler headHandler_;
  std::string host_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  // The acceptor polls the first end; the destructor writes to the second.
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards everything below, and the handlers after start
  std::condition_variable cv_;
  bool stopping_ = false;
  int connections_ = 0;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<Received> requests_;
};

}  // namespace rozi::uploadtest
