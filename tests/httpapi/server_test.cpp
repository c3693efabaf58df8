// The server itself under handlers of the test's own, through real
// connections: a handler or stream source that throws, a request's head and
// body at their limits and one byte past them, and what Shutdown promises.
#include "httpapi/server.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "httpapi/routes.hpp"
#include "support/http.hpp"
#include "support/tcp_client.hpp"
#include "support/wait.hpp"

namespace rozi::httpapi {
namespace {

using namespace std::chrono_literals;
using testsupport::TcpClient;

constexpr size_t kBigReply = 16 << 20;  // more than any socket buffers hold

// A stream source woken once at the start; it sends one frame, or throws.
class TestStream : public StreamSource {
 public:
  // The eventfd starts with a count of 1, so it is readable at once and the server asks for a
  // frame without anyone writing to it. Being nonblocking, a read at count 0 returns instead of
  // hanging the server's thread.
  explicit TestStream(bool throws) : fd_(::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC)), throws_(throws) {}
  ~TestStream() override { ::close(fd_); }
  int WakeFd() const override { return fd_; }
  // Reading the eight bytes sets the count back to 0, so the descriptor stops being readable until
  // someone writes to it again.
  void ClearWake() override {
    uint64_t v = 0;
    (void)::read(fd_, &v, sizeof v);
  }
  // Null means nothing is waiting now, not that the stream is over: after its one frame the stream
  // stays open and silent, until the client or Shutdown ends it.
  Frame Next() override {
    if (throws_) throw std::runtime_error("source broke");
    if (sent_) return nullptr;
    sent_ = true;
    return std::make_shared<const std::string>(Chunk({"data: ", "frame\n\n"}));
  }
  // Counts the calls rather than setting a flag, so the tests can tell one End from two. It is
  // atomic because the test's thread reads it while the server runs.
  void End() override { ++ends; }
  std::atomic<int> ends{0};

 private:
  int fd_;
  bool throws_;
  bool sent_ = false;
};

class ServerTest : public testing::Test {
 protected:
  void start(std::chrono::milliseconds headerTimeout = 5s) {
    // SetSecurityHeaders goes to the server as well as into handle: a request refused for its size
    // gets a 400 with these headers, though no handler's reply is behind it.
    server_ = std::make_unique<Server>([this](const Request& req, Response& res) { handle(req, res); }, headerTimeout,
                                       SetSecurityHeaders);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    port_ = server_->Port();
    thread_ = std::thread([this] {
      (void)server_->Serve();
      // Set only once Serve has returned, so a test can see whether serving has ended without
      // blocking in a join.
      served_ = true;
    });
  }
  void TearDown() override {
    // The gate opens first, because a test that failed early may have left /slow work waiting at
    // it, and the server's destruction waits for that work. No server here means the test has
    // already joined the thread and reset it.
    openGate();
    if (!server_) return;
    server_->Shutdown(1s);
    thread_.join();
  }

  // /echo answers the body's size; the rest are named for what they do.
  void handle(const Request& req, Response& res) {
    // Set before Content-Type, which fixes the order of the fields; the stream test compares the
    // whole head as text.
    SetSecurityHeaders(res);
    if (req.path == "/throw") throw std::runtime_error("disk on fire");
    // An int is no std::exception, so only a catch-all handler in the server can stop it.
    if (req.path == "/throw-other") throw 42;
    if (req.path == "/throw-after-stream") {
      res.stream = stream_;
      throw std::runtime_error("late");
    }
    res.status = 200;
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    if (req.path == "/slow" || req.path == "/slow-throw") {
      const bool throws = req.path == "/slow-throw";
      // The handler returns at once and this runs later, with the headers already set above. It
      // takes throws by value, since the locals of handle are gone by then. The 201 replaces the
      // 200 set before.
      res.offThread = [this, throws](Response& r) {
        // Stored before the wait at the gate, so a test can tell that the work has begun while it
        // is still held.
        workThread_ = std::this_thread::get_id();
        while (!gateOpen_) std::this_thread::sleep_for(1ms);
        if (throws) throw std::runtime_error("flush failed");
        r.status = 201;
        r.body = "saved";
        // Comes last, so it counts only work that ran to its end; work that throws leaves it as it
        // was.
        ++worked_;
      };
      return;
    }
    if (req.path == "/stream" || req.path == "/broken-stream") {
      // The body goes out ahead of the source's frames. Both paths use whatever source the test
      // has put in stream_, so /broken-stream breaks only when that one throws.
      res.stream = stream_;
      res.body = "hello\n\n";
    } else if (req.path == "/big") {
      res.body.assign(kBigReply, 'b');
    } else {
      res.body = std::to_string(req.body.size());
    }
  }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<bool> served_{false};
  int port_ = 0;
  // Shared with the server, so that ends can still be read after the server has let go of the
  // stream. A test that wants a throwing source replaces it before calling start.
  std::shared_ptr<TestStream> stream_ = std::make_shared<TestStream>(false);

  // Holds the blocking work of /slow until opened.
  void openGate() { gateOpen_ = true; }
  std::atomic<bool> gateOpen_{false};
  std::atomic<int> worked_{0};
  // The default id belongs to no running thread and stands for "no work has begun".
  std::atomic<std::thread::id> workThread_{};
};

// HTTP/1.1 keeps a connection open unless told otherwise, so with close false the client sees an
// end only when the server decides to close.
std::string get(const std::string& path, bool close = true) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// The listen address reads as the UDP intake's does: the same forms, the same
// error texts (base/net.hpp), only the network named differs.
TEST(ServerListen, AcceptsAndRefusesTheFormsTheIntakeDoes) {
  const struct {
    const char* address;
    const char* error;  // empty: listening works
  } cases[] = {
      {"127.0.0.1:0", ""},
      {"[::1]:0", ""},
      {":0", ""},
      {"127.0.0.1: 80", "listen tcp 127.0.0.1: 80: invalid port \" 80\""},
      {"127.0.0.1:+80", "listen tcp 127.0.0.1:+80: invalid port \"+80\""},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port \"65536\""},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Server server([](const Request&, Response&) {}, 5s);
    const auto st = server.Listen(c.address);
    // Looks at the first character, since comparing the pointers would not compare the texts. An
    // address with port 0 must then report the real port the kernel gave it.
    if (*c.error == '\0') {
      EXPECT_TRUE(st.ok()) << st.error().text;
      EXPECT_NE(server.Port(), 0);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text, c.error);
    }
  }
}

TEST_F(ServerTest, AThrowingHandlerAnswers500AndLogsOneLine) {
  start();
  struct Case {
    const char* name;
    std::string path;
    std::string logged;
  };
  const Case cases[] = {
      {"standard exception", "/throw", "http: GET /throw: handler failed: disk on fire\n"},
      {"any other exception", "/throw-other", "http: GET /throw-other: handler failed: unknown exception\n"},
      {"after handing over a stream", "/throw-after-stream", "http: GET /throw-after-stream: handler failed: late\n"},
  };
  for (const auto& c : cases) {
    // Captured afresh for each case and ended before the /echo request, so the single line counted
    // below belongs to this failure alone.
    testing::internal::CaptureStderr();
    const auto r = testsupport::RawHttp(port_, get(c.path));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(r.body, "500 Internal Server Error") << c.name;
    EXPECT_NE(r.head.find("\r\nContent-Type: text/plain; charset=utf-8"), std::string::npos) << c.name;
    EXPECT_NE(r.head.find("\r\nX-Frame-Options: DENY"), std::string::npos) << c.name << ": security headers";
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << ": " << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(testsupport::RawHttp(port_, get("/echo")).status, 200) << c.name << ": serving goes on";
  }
  // Of the three cases only the last hands over a stream, so one End is expected over all of them.
  EXPECT_EQ(stream_->ends, 1) << "a stream handed over before the throw is ended";
}

TEST_F(ServerTest, AThrowingStreamSourceEndsItsStreamOnly) {
  stream_ = std::make_shared<TestStream>(true);
  start();
  testing::internal::CaptureStderr();
  TcpClient c(port_);
  c.Send(get("/broken-stream", false));
  const bool closed = c.ReadToEnd();
  // End is called on the server's thread and may come after the client sees the close. Waiting for
  // it keeps the capture open until the server is through with the stream.
  ASSERT_TRUE(testsupport::WaitFor([&] { return stream_->ends == 1; }));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed) << "the stream's connection is closed";
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("http: event stream ended: source broke\n"), std::string::npos) << log;
  EXPECT_EQ(testsupport::RawHttp(port_, get("/echo")).status, 200) << "serving goes on";
}

TEST_F(ServerTest, StreamIsAChunkedResponseWithTheHandlersHeaders) {
  start();
  TcpClient c(port_);
  c.Send(get("/stream", false));
  // The final CRLF closes the frame's chunk, so the data read holds whole chunks and the loop
  // below never meets half of one.
  ASSERT_TRUE(c.ReadUntil("data: frame\n\n\r\n"));
  const std::string& d = c.Data();
  const auto split = d.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(d.substr(0, split + 4),
            "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
            "Content-Security-Policy: default-src 'self'; style-src 'self'; script-src 'self'; connect-src 'self'\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The frames may share a chunk or not; the chunks must add up to them.
  std::string rest = d.substr(split + 4);
  std::string body;
  // Each round takes one chunk off the front: a size in hex, CRLF, that many bytes, CRLF. Sent
  // alone, "hello" and its two newlines are 7 bytes, so 1 + 2 + 7 + 2 = 12 characters go. Sharing
  // a chunk with the 13-byte frame they make 20, written as 14.
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    ASSERT_NE(eol, std::string::npos) << rest;
    const size_t n = std::stoul(rest.substr(0, eol), nullptr, 16);
    ASSERT_GT(n, 0u) << "no last chunk while the stream is open";
    ASSERT_EQ(rest.substr(eol + 2 + n, 2), "\r\n") << rest;
    body += rest.substr(eol + 2, n);
    rest.erase(0, eol + 2 + n + 2);
  }
  EXPECT_EQ(body, "hello\n\ndata: frame\n\n");
}

TEST_F(ServerTest, HeadAndBodyAtTheirLimitsAndOneBytePast) {
  start();
  // A head of exactly n bytes: request line, fields and the empty line.
  const auto head = [](size_t n) {
    const std::string start = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Pad: ";
    // The 4 is the closing CRLF pair. The fixed start is 63 bytes, so a head of 65536 gets 65469
    // bytes of padding. A size n below 67 would wrap around, as the arithmetic is unsigned.
    return start + std::string(n - start.size() - 4, 'p') + "\r\n\r\n";
  };
  const auto post = [](size_t n) {
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " + std::to_string(n) +
           "\r\n\r\n" + std::string(n, 'b');
  };
  const auto chunked = [](size_t n) {
    // Two chunks, each far below the limit, so what is tested is their sum: 1 MiB and a byte goes
    // as 524288 and 524289. With n below 2 the first chunk would be empty and end the body early.
    const size_t first = n / 2;
    char sizes[64];
    std::snprintf(sizes, sizeof sizes, "%zx", first);
    std::string r = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    r += std::string(sizes) + "\r\n" + std::string(first, 'b') + "\r\n";
    std::snprintf(sizes, sizeof sizes, "%zx", n - first);
    return r + std::string(sizes) + "\r\n" + std::string(n - first, 'b') + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int wantStatus;
    std::string wantBody;
  };
  // /echo answers with the size of the body it was given, so the accepted cases also show that no
  // byte was lost. The GET has no body and gives 0.
  const Case cases[] = {
      {"head of 64 KiB", head(64 * 1024), 200, "0"},
      {"head of 64 KiB and a byte", head(64 * 1024 + 1), 400, "400 Bad Request"},
      {"body of 1 MiB", post(1 << 20), 200, "1048576"},
      {"body of 1 MiB and a byte", post((1 << 20) + 1), 400, "400 Bad Request"},
      {"chunked body of 1 MiB", chunked(1 << 20), 200, "1048576"},
      {"chunked body of 1 MiB and a byte", chunked((1 << 20) + 1), 400, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    const auto r = testsupport::RawHttp(port_, c.request);
    EXPECT_EQ(r.status, c.wantStatus) << c.name;
    EXPECT_EQ(r.body, c.wantBody) << c.name;
    EXPECT_NE(r.head.find("\r\nX-Frame-Options: DENY"), std::string::npos) << c.name << ": security headers";
  }
}

// What Beast keeps whole until it ends, a chunk's size line and the trailer
// fields, is bounded like a head; within that, both are read as usual.
TEST_F(ServerTest, ChunkLinesAndTrailersAreBoundedLikeAHead) {
  start();
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int wantStatus;
  };
  // The body is two bytes in each case, far below the body's limit, so a 400 can come only from
  // the 70 KiB extension or trailer, which is past the 64 KiB allowed to a head.
  const Case cases[] = {
      {"short extension and trailer", head + "2;a=b\r\n{}\r\n0\r\nX-T: 1\r\n\r\n", 200},
      {"extension longer than a head", head + "2;a=" + std::string(70 * 1024, 'e') + "\r\n{}\r\n0\r\n\r\n", 400},
      {"trailer longer than a head", head + "2\r\n{}\r\n0\r\nX-T: " + std::string(70 * 1024, 't') + "\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const auto r = testsupport::RawHttp(port_, c.request);
    EXPECT_EQ(r.status, c.wantStatus) << c.name << ": " << r.body;
  }
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndFinishesRepliesInFlight) {
  // The long header timeout keeps it out of the test: a connection that closes early was closed by
  // Shutdown.
  start(60s);
  TcpClient fresh(port_);  // never sends a byte
  TcpClient kept(port_);   // between two requests of a kept-alive connection
  kept.Send(get("/echo", false));
  // Waits for the blank line and the one-byte body "0", so the first reply is complete and the
  // connection really is between two requests.
  ASSERT_TRUE(kept.ReadUntil("\r\n\r\n0"));
  TcpClient events(port_);
  events.Send(get("/stream", false));
  ASSERT_TRUE(events.ReadUntil("data: frame"));
  TcpClient big(port_, 4096);  // a reply far larger than the buffers, not read yet
  big.Send(get("/big", false));
  // Waits for the reply's first bytes without reading them. Since 16 MiB cannot fit in the socket
  // buffers, the server is then stuck in the middle of sending.
  ASSERT_TRUE(big.WaitReadable());

  // Returns without waiting for the replies: big is read only further down, and served_ must still
  // be false when the first checks run.
  server_->Shutdown(60s);
  EXPECT_TRUE(fresh.ReadToEnd()) << "an idle connection is closed at once";
  EXPECT_TRUE(kept.ReadToEnd()) << "a kept-alive connection between requests is closed at once";
  EXPECT_TRUE(events.ReadToEnd()) << "an event stream is closed at once";
  EXPECT_TRUE(testsupport::WaitFor([&] { return stream_->ends == 1; })) << "and its source ended";
  EXPECT_FALSE(served_) << "the reply in flight holds the server";

  ASSERT_TRUE(big.ReadToEnd(60s)) << "closed once the reply is out";
  EXPECT_NE(big.Data().find("\r\nContent-Length: " + std::to_string(kBigReply) + "\r\n"), std::string::npos);
  EXPECT_EQ(big.Body().size(), kBigReply) << "the reply in flight is finished";
  EXPECT_TRUE(testsupport::WaitFor([&] { return served_.load(); })) << "serving ends when the last reply is out";
  thread_.join();
  // Tells TearDown that nothing is left to shut down or join.
  server_.reset();
}

TEST_F(ServerTest, ShutdownDropsWhatIsLeftAtTheDeadline) {
  start(60s);
  TcpClient big(port_, 4096);
  big.Send(get("/big", false));
  ASSERT_TRUE(big.WaitReadable());
  TcpClient half(port_);
  // The blank line is missing, so the request's head never ends and no handler is called.
  half.Send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n");

  // Far shorter than the 60 s header timeout, so it is this deadline that drops both connections.
  server_->Shutdown(200ms);
  EXPECT_TRUE(testsupport::WaitFor([&] { return served_.load(); })) << "serving ends at the deadline";
  thread_.join();
  server_.reset();
  EXPECT_TRUE(big.ReadToEnd()) << "the reader that stalled is dropped";
  EXPECT_LT(big.Body().size(), kBigReply) << "its reply cut off";
  EXPECT_TRUE(half.ReadToEnd()) << "a request still arriving is dropped";
  EXPECT_EQ(half.Data(), "") << "without a reply";
}

// Blocking work handed back by a handler runs on the worker: the other
// connections are served meanwhile, and the reply, with the handler's headers,
// goes out when the work is done; work that throws gets the server's 500.
TEST_F(ServerTest, BlockingWorkRunsOffTheServersThreadAndOnlyItsReplyWaits) {
  start();
  TcpClient slow(port_);
  slow.Send(get("/slow", false));
  TcpClient other(port_);
  other.Send(get("/echo"));
  // This reply arrives while the gate is shut; were the work run on the server's own thread,
  // nothing could answer here.
  EXPECT_TRUE(other.ReadToEnd()) << "served while the work is held";
  EXPECT_NE(other.Data().find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(slow.Data(), "");
  EXPECT_FALSE(slow.WaitReadable(100ms)) << "no reply before the work is done";

  openGate();
  ASSERT_TRUE(slow.ReadUntil("saved"));
  EXPECT_EQ(slow.Data().rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << slow.Data();
  EXPECT_NE(slow.Data().find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << slow.Data();
  // The length is that of "saved", so it was worked out after the work had filled the body.
  EXPECT_NE(slow.Data().find("\r\nContent-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(workThread_.load(), thread_.get_id());
  // The connection is kept alive and serves the next request.
  slow.Send(get("/echo"));
  EXPECT_TRUE(slow.ReadToEnd());
  // The first reply was a 201, so a 200 in the collected data can only be the second one.
  EXPECT_NE(slow.Data().find("HTTP/1.1 200 OK"), std::string::npos);

  TcpClient broken(port_);
  broken.Send(get("/slow-throw", false));
  // The gate is already open, so the work throws straight away. The request did not ask for a
  // close, yet the connection ends after the 500.
  ASSERT_TRUE(broken.ReadToEnd());
  EXPECT_EQ(broken.Data().rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << broken.Data();
}

// Shutdown waits for the reply of work in progress up to its deadline; the
// work itself always runs to its end, at the latest when the server goes.
TEST_F(ServerTest, ShutdownWaitsForBlockingWorkUpToTheDeadlineAndNeverCutsItShort) {
  for (const bool inTime : {true, false}) {
    SCOPED_TRACE(inTime ? "done before the deadline" : "still working at the deadline");
    start(60s);
    TcpClient slow(port_);
    slow.Send(get("/slow", false));
    // Shutdown must find the work already begun; before that, the connection could still count as
    // idle and be closed at once.
    ASSERT_TRUE(testsupport::WaitFor([&] { return workThread_.load() != std::thread::id(); }));
    server_->Shutdown(inTime ? 60s : 200ms);
    if (inTime) {
      EXPECT_FALSE(slow.WaitReadable(200ms));
      EXPECT_FALSE(served_) << "the reply due holds the server";
      openGate();
      ASSERT_TRUE(slow.ReadToEnd());
      EXPECT_NE(slow.Data().find("saved"), std::string::npos);
    } else {
      EXPECT_TRUE(testsupport::WaitFor([&] { return served_.load(); })) << "serving ends at the deadline";
      EXPECT_TRUE(slow.ReadToEnd()) << "the connection is dropped";
      EXPECT_EQ(slow.Data(), "");
      EXPECT_EQ(worked_, 0);
      // Needed before the reset below, which waits for the work and would otherwise never return.
      // The work then finishes although its connection is gone.
      openGate();
    }
    thread_.join();
    server_.reset();  // waits for the work
    EXPECT_EQ(worked_, 1);
    // Ready for the next round.
    served_ = false;
    worked_ = 0;
    workThread_ = std::thread::id();
    gateOpen_ = false;
  }
}

}  // namespace
}  // namespace rozi::httpapi
