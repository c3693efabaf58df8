// The live event stream through real connections: first bytes, events,
// keep-alives, a stalled reader, and leaving the hub.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "httpapi/routes.hpp"
#include "live/hub.hpp"
#include "spool/spool.hpp"
#include "support/live_parts.hpp"
#include "support/tcp_client.hpp"
#include "support/wait.hpp"
#include "upload/uploader.hpp"

namespace rozi::httpapi {
namespace {

using namespace std::chrono_literals;

// An event stream of the server's, read when the test says so.
class StreamClient : public testsupport::TcpClient {
 public:
  explicit StreamClient(int port, int rcvbuf = 0, const std::string& path = "/events") : TcpClient(port, rcvbuf) {
    Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
};

class EventsTest : public testing::Test, protected testsupport::LiveParts {
 protected:
  void start(std::chrono::milliseconds keepAlive) {
    ASSERT_EQ(makeParts(tmp / "edge.json"), "");
    RouteOptions opts;
    opts.keepAlive = keepAlive;
    server_ = std::make_unique<Server>(routes(sources(), opts), 5s);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    port_ = server_->Port();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->Shutdown(1s);
    thread_.join();
  }
  // A broadcast whose stored text is s.
  live::Message msg(const std::string& s) {
    auto e = std::make_shared<telemetry::EncodedSample>();
    e->json = s;
    return std::make_shared<const live::Broadcast>(std::move(e));
  }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(EventsTest, HeadersFirstBytesAndStateEvents) {
  start(kKeepAlivePeriod);
  StreamClient c(port_);
  ASSERT_TRUE(c.ReadUntil("retry: 1000\n\n"));
  const std::string& d = c.Data();
  const auto split = d.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string head = d.substr(0, split);
  for (const char* h :
       {"HTTP/1.1 200 OK", "Content-Type: text/event-stream", "Cache-Control: no-cache", "X-Accel-Buffering: no",
        "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY", "Content-Security-Policy: default-src 'self'"}) {
    EXPECT_NE(head.find(h), std::string::npos) << h << " in " << head;
  }
  // The first bytes of the body are the reconnect delay (in the first chunk).
  EXPECT_EQ(d.substr(split + 4), "d\r\nretry: 1000\n\n\r\n");
  ASSERT_TRUE(testsupport::WaitFor([&] { return hub_.Subscribers() == 1; }));
  hub_.BroadcastMessage(msg(R"({"capturedAt":"x","a":"<b>"})"));
  EXPECT_TRUE(c.ReadUntil("event: state\ndata: {\"capturedAt\":\"x\",\"a\":\"<b>\"}\n\n"));
  hub_.BroadcastMessage(msg(""));
  EXPECT_TRUE(c.ReadUntil("event: state\ndata: \n\n")) << "an empty message still goes out";
}

// The stream of laps beside the stream of states: each hub's broadcasts reach
// its own streams only, under their own event name, with the same framing.
TEST_F(EventsTest, TheLapStreamCarriesLapEventsAndTheStateStreamStates) {
  start(kKeepAlivePeriod);
  StreamClient states(port_);
  StreamClient laps(port_, 0, "/events/laps");
  ASSERT_TRUE(states.ReadUntil("retry: 1000\n\n"));
  ASSERT_TRUE(laps.ReadUntil("retry: 1000\n\n"));
  EXPECT_NE(laps.Data().find("Content-Type: text/event-stream"), std::string::npos) << laps.Data();
  ASSERT_TRUE(testsupport::WaitFor([&] { return hub_.Subscribers() == 1 && lapHub_.Subscribers() == 1; }));

  lapHub_.BroadcastMessage(msg(R"({"session":"7","lap":3})"));
  hub_.BroadcastMessage(msg(R"({"capturedAt":"y"})"));
  lapHub_.BroadcastMessage(msg(R"({"session":"7","lap":4})"));
  EXPECT_TRUE(laps.ReadUntil("event: lap\ndata: {\"session\":\"7\",\"lap\":3}\n\n\r\n"));
  EXPECT_TRUE(laps.ReadUntil("event: lap\ndata: {\"session\":\"7\",\"lap\":4}\n\n"));
  EXPECT_TRUE(states.ReadUntil("event: state\ndata: {\"capturedAt\":\"y\"}\n\n"));
  // A last state after both laps: once it is read, the laps would have been too.
  hub_.BroadcastMessage(msg(R"({"capturedAt":"z"})"));
  ASSERT_TRUE(states.ReadUntil("\"z\""));
  EXPECT_EQ(states.Data().find("event: lap"), std::string::npos) << states.Data();
  EXPECT_EQ(laps.Data().find("event: state"), std::string::npos) << laps.Data();

  laps.Close();
  EXPECT_TRUE(testsupport::WaitFor([&] { return lapHub_.Subscribers() == 0; }));
  EXPECT_EQ(hub_.Subscribers(), 1u);
}

TEST_F(EventsTest, KeepAliveCommentsOnAFixedPeriod) {
  start(100ms);
  StreamClient c(port_);
  // Two comments, each its own chunk.
  ASSERT_TRUE(c.ReadUntil(": keepalive\n\n\r\nd\r\n: keepalive\n\n"));
  EXPECT_EQ(c.Data().find("event: state"), std::string::npos);
}

TEST_F(EventsTest, ClosingTheConnectionLeavesTheHub) {
  start(kKeepAlivePeriod);
  {
    StreamClient a(port_);
    StreamClient b(port_);
    ASSERT_TRUE(a.ReadUntil("retry"));
    ASSERT_TRUE(b.ReadUntil("retry"));
    EXPECT_EQ(hub_.Subscribers(), 2u);
    a.Close();
    EXPECT_TRUE(testsupport::WaitFor([&] { return hub_.Subscribers() == 1; })) << "noticed while idle";
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return hub_.Subscribers() == 0; }));
}

// Hundreds of streams share one wake-up and one framed copy of each event;
// every one of them must still get every event, whole and in order.
TEST_F(EventsTest, HundredsOfStreamsEachGetEveryEventInOrder) {
  start(kKeepAlivePeriod);
  constexpr size_t kStreams = 250;
  constexpr int kEvents = 12;
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (size_t i = 0; i < kStreams; ++i) clients.push_back(std::make_unique<StreamClient>(port_));
  for (auto& c : clients) ASSERT_TRUE(c->ReadUntil("retry: 1000\n\n"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return hub_.Subscribers() == kStreams; }));
  for (int e = 0; e < kEvents; ++e) {
    // Sizes that put chunk-size lines of one, two and three hex digits on the wire.
    const std::string text = "{\"n\":" + std::to_string(e) + ",\"pad\":\"" + std::string(size_t(e) * 40, 'p') + "\"}";
    hub_.BroadcastMessage(msg(text));
    // Each event reaches everyone before the next: a queue of four must never
    // overflow here, so a gap below is a lost event, not a skipped one.
    for (size_t i = 0; i < kStreams; ++i) {
      ASSERT_TRUE(clients[i]->ReadUntil("data: " + text + "\n\n")) << "stream " << i << " event " << e;
    }
  }
  std::string want = "d\r\nretry: 1000\n\n\r\n";
  for (int e = 0; e < kEvents; ++e) {
    const std::string frame = "event: state\ndata: {\"n\":" + std::to_string(e) + ",\"pad\":\"" +
                              std::string(size_t(e) * 40, 'p') + "\"}\n\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", frame.size());
    want += size + std::string("\r\n") + frame + "\r\n";
  }
  for (size_t i = 0; i < kStreams; ++i) {
    const std::string& d = clients[i]->Data();
    const auto body = d.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(d.substr(body + 4), want) << "stream " << i << ": each event its own chunk, in order, nothing else";
  }
}

// Among many streams (their sends shared out between threads), clients that
// go away touch nobody else: the others get every event whole and in order,
// and the gone ones leave the hub once a send to them fails.
TEST_F(EventsTest, ClosedClientsAmongManyHoldNobodyBack) {
  start(kKeepAlivePeriod);
  constexpr size_t kStreams = 150;
  constexpr size_t kClosed = 30;
  constexpr int kEvents = 16;
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (size_t i = 0; i < kStreams; ++i) clients.push_back(std::make_unique<StreamClient>(port_));
  for (auto& c : clients) ASSERT_TRUE(c->ReadUntil("retry: 1000\n\n"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return hub_.Subscribers() == kStreams; }));
  const std::string pad(4096, 'p');
  for (int e = 0; e < kEvents; ++e) {
    if (e == 2) {
      // Every third client, so the gone ones are spread over every helper's share.
      for (size_t i = 0; i < kClosed; ++i) clients[i * 3]->Close();
    }
    const std::string text = "m" + std::to_string(e) + ":" + pad;
    hub_.BroadcastMessage(msg(text));
    for (size_t i = 0; i < kStreams; ++i) {
      if (i % 3 == 0 && i / 3 < kClosed) continue;
      ASSERT_TRUE(clients[i]->ReadUntil("data: " + text + "\n\n")) << "stream " << i << " event " << e;
    }
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return hub_.Subscribers() == kStreams - kClosed; }));
  const std::regex re("data: m(\\d+):p");
  for (size_t i = 0; i < kStreams; ++i) {
    if (i % 3 == 0 && i / 3 < kClosed) continue;
    std::vector<int> seen;
    const std::string& d = clients[i]->Data();
    for (auto it = std::sregex_iterator(d.begin(), d.end(), re); it != std::sregex_iterator(); ++it) {
      seen.push_back(std::stoi((*it)[1]));
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(kEvents)) << "stream " << i;
    for (int e = 0; e < kEvents; ++e) ASSERT_EQ(seen[static_cast<size_t>(e)], e) << "stream " << i;
  }
}

TEST_F(EventsTest, StalledReaderGetsItsQueuedMessagesThenCurrentOnes) {
  start(kKeepAlivePeriod);
  StreamClient c(port_, 4096);
  ASSERT_TRUE(c.ReadUntil("retry: 1000\n\n"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return hub_.Subscribers() == 1; }));
  // Large messages fill the socket buffers quickly while the client does not read.
  const std::string pad(1 << 20, 'x');
  for (int i = 1; i <= 40; ++i) {
    hub_.BroadcastMessage(msg("m" + std::to_string(i) + ":" + pad));
    std::this_thread::sleep_for(20ms);
  }
  // Now read again, and keep broadcasting a current message until it arrives.
  bool gotCurrent = false;
  for (int i = 0; i < 200 && !gotCurrent; ++i) {
    hub_.BroadcastMessage(msg("m99:now"));
    gotCurrent = c.ReadUntil("data: m99:now", 100ms);
  }
  ASSERT_TRUE(gotCurrent);
  std::vector<int> seen;
  const std::regex re("data: m(\\d+):");
  const std::string& d = c.Data();
  for (auto it = std::sregex_iterator(d.begin(), d.end(), re); it != std::sregex_iterator(); ++it) {
    seen.push_back(std::stoi((*it)[1]));
  }
  ASSERT_FALSE(seen.empty());
  // 1, 2, ..., m without a gap, then only current messages.
  size_t k = 0;
  while (k < seen.size() && seen[k] == static_cast<int>(k) + 1) ++k;
  ASSERT_GE(k, 5u) << "the in-flight message and the four queued ones arrive";
  EXPECT_LT(k, 40u) << "a stalled reader misses messages";
  for (size_t j = k; j < seen.size(); ++j) EXPECT_EQ(seen[j], 99) << "after the gap only current messages";
}

}  // namespace
}  // namespace rozi::httpapi
