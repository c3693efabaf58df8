// The one gather send that the parts body of a reply and every event stream
// use, on real loopback sockets with small buffers: every byte of parts of
// any size and number arrives in order however the socket splits them, a
// full socket is no error, a peer that went away is one (and no SIGPIPE), and
// the wait for room sends the rest and reports once.
#include "httpapi/gather_send.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace rozi::httpapi {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// A connected loopback pair whose sender and receiver buffers are small, so
// that a few hundred KiB fill them and sends come back partial.
struct Pair {
  Pair() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    receiver.open(tcp::v4());
    receiver.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    receiver.connect(acceptor.local_endpoint());
    acceptor.accept(sender);
    sender.set_option(boost::asio::socket_base::send_buffer_size(4096));
  }
  int fd() { return sender.native_handle(); }

  // Reads what has arrived, waiting up to bound for the first byte.
  void Drain(std::chrono::milliseconds bound = 0ms) {
    pollfd p{receiver.native_handle(), POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(bound.count())) == 1) {
      char buf[65536];
      const ssize_t n = ::recv(receiver.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      bound = 0ms;
    }
  }

  boost::asio::io_context ioc;
  tcp::socket sender{ioc};
  tcp::socket receiver{ioc};
  std::string got;
};

// Parts of the given sizes over one text whose every byte tells its place.
struct Parts {
  explicit Parts(const std::vector<size_t>& sizes) {
    for (size_t s : sizes) {
      for (size_t i = 0; i < s; ++i) text.push_back(static_cast<char>('a' + (text.size() * 7 + text.size() / 26) % 26));
    }
    size_t at = 0;
    for (size_t s : sizes) {
      iov.push_back({text.data() + at, s});
      at += s;
    }
  }
  std::string text;
  std::vector<iovec> iov;
};

std::vector<size_t> many(size_t count, size_t size) { return std::vector<size_t>(count, size); }

TEST(GatherSend, EveryByteArrivesInOrderHoweverTheSocketSplitsThem) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    bool fillsTheSocket;
  };
  const Case cases[] = {
      {"one small part", {10}, false},
      {"stream frames", {17, 300, 300, 12, 40, 9}, false},
      {"more parts than one call takes", many(3000, 7), false},
      {"large parts cut in the middle", {200000, 1, 300001, 3}, true},
      {"many parts past full buffers", many(5000, 97), true},
      {"empty parts among the others", {0, 5, 0, 0, 9, 0}, false},
      {"nothing but empty parts", {0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    Parts parts(c.sizes);
    size_t next = 0;
    int full = 0;
    for (int round = 0; next < parts.iov.size() && round < 100000; ++round) {
      const auto ec = GatherSend(pair.fd(), parts.iov, next);
      ASSERT_FALSE(ec) << ec.message();
      if (next < parts.iov.size()) {
        ++full;
        pair.Drain(1000ms);
      }
    }
    ASSERT_EQ(next, parts.iov.size());
    while (pair.got.size() < parts.text.size()) {
      const size_t before = pair.got.size();
      pair.Drain(5000ms);
      ASSERT_GT(pair.got.size(), before) << "the rest never came";
    }
    EXPECT_EQ(pair.got, parts.text);
    if (c.fillsTheSocket) {
      EXPECT_GT(full, 0) << "the socket never filled: the case tests less than it says";
    }
  }
}

TEST(GatherSend, AFullSocketReturnsAtOnceWithTheRestLeft) {
  Pair pair;
  Parts parts(many(64, 64 * 1024));
  size_t next = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto ec = GatherSend(pair.fd(), parts.iov, next);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_LT(next, parts.iov.size());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Whatever went out is the start of the text, and the part at next starts
  // where it stopped.
  const size_t sentBytes = static_cast<size_t>(static_cast<const char*>(parts.iov[next].iov_base) - parts.text.data());
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (pair.got.size() < sentBytes && std::chrono::steady_clock::now() < until) pair.Drain(100ms);
  pair.Drain(100ms);
  EXPECT_EQ(pair.got, parts.text.substr(0, sentBytes));
}

TEST(GatherSend, APeerThatWentAwayIsAnErrorNotASignal) {
  Pair pair;
  pair.receiver.close();
  boost::system::error_code ec;
  // The first send after the close may still be taken; the reset comes back.
  for (int i = 0; i < 200 && !ec; ++i) {
    size_t next = 0;
    Parts again(many(4, 1000));
    ec = GatherSend(pair.fd(), again.iov, next);
    if (!ec) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(ec);
  EXPECT_TRUE(ec.value() == EPIPE || ec.value() == ECONNRESET) << ec.message();
}

// Fills the sender, so that the next send has to wait for room.
size_t fill(Pair& pair, Parts& parts) {
  size_t next = 0;
  const auto ec = GatherSend(pair.fd(), parts.iov, next);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_LT(next, parts.iov.size()) << "the socket took it all: nothing left to wait for";
  return next;
}

TEST(GatherSendWhenWritable, SendsTheRestAsTheReaderMakesRoomThenReportsOnce) {
  Pair pair;
  auto parts = std::make_shared<Parts>(many(40, 50000));
  const size_t next = fill(pair, *parts);
  const std::string want = parts->text;
  int calls = 0;
  std::optional<boost::system::error_code> result;
  GatherSendWhenWritable(pair.sender, parts->iov, next, parts, [&](boost::system::error_code ec) {
    ++calls;
    result = ec;
  });
  EXPECT_EQ(calls, 0) << "done before any wait";
  parts.reset();  // from now on only the send keeps the parts alive

  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!result && std::chrono::steady_clock::now() < until) {
    pair.Drain(10ms);
    pair.ioc.poll();
  }
  ASSERT_TRUE(result.has_value()) << "never reported";
  EXPECT_FALSE(*result) << result->message();
  while (pair.got.size() < want.size() && std::chrono::steady_clock::now() < until) pair.Drain(100ms);
  EXPECT_EQ(pair.got, want);
  pair.ioc.restart();
  pair.ioc.poll();
  EXPECT_EQ(calls, 1);
}

TEST(GatherSendWhenWritable, ClosingTheSocketWhileItWaitsReportsAnError) {
  Pair pair;
  auto parts = std::make_shared<Parts>(many(40, 50000));
  const size_t next = fill(pair, *parts);
  std::optional<boost::system::error_code> result;
  GatherSendWhenWritable(pair.sender, parts->iov, next, parts, [&](boost::system::error_code ec) { result = ec; });
  pair.sender.close();
  pair.ioc.run_for(5s);
  ASSERT_TRUE(result.has_value()) << "never reported";
  EXPECT_TRUE(*result);
}

}  // namespace
}  // namespace rozi::httpapi
