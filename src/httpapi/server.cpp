// Boost.Beast server; see server.hpp. This file listens, accepts and shuts
// down; a connection is a Session (session.hpp), the blocking work goes to
// the OffThreadWorker (off_thread_worker.hpp), and broadcasts reach the event
// streams through the StreamFanout (stream_fanout.hpp). Everything here runs
// on the thread that calls Serve, except Shutdown, which posts to it.
#include "httpapi/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "base/log.hpp"
#include "base/net.hpp"
#include "httpapi/off_thread_worker.hpp"
#include "httpapi/session.hpp"

namespace rozi::httpapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Connections allowed at once: each holds one socket (event streams share
// their wake-up descriptor); a reserve stays free for the spool, the uploader
// and the intake.
size_t sessionLimit() {
  constexpr size_t kReserve = 128;
  constexpr size_t kMost = 20000;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMost;
  const size_t n = lim.rlim_cur > kReserve + 16 ? lim.rlim_cur - kReserve : 16;
  return std::min(n, kMost);
}

}  // namespace

struct Server::Impl {
  Impl(Handler h, std::chrono::milliseconds t, std::function<void(Response&)> b)
      : shared(std::move(h), t, std::move(b)), maxSessions(sessionLimit()) {
    shared.worker = &worker;
    shared.allEnded = [this] { deadlineTimer.cancel(); };
  }
  ~Impl() { ioc.stop(); }

  void accept();
  void beginShutdown(std::chrono::milliseconds deadline);

  // Declared before the io_context so that sessions destroyed with pending
  // handlers can still unregister themselves.
  SessionContext shared;
  size_t maxSessions;

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer deadlineTimer{ioc};
  asio::steady_timer acceptRetry{ioc};
  // After the io_context: joined before it goes, so a job's last post finds
  // it still there.
  OffThreadWorker worker;
};

void Server::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (shared.stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      acceptRetry.expires_after(std::chrono::milliseconds(50));
      acceptRetry.async_wait([this](beast::error_code e) {
        if (!e && !shared.stopping) accept();
      });
      return;
    }
    if (shared.sessions.size() >= maxSessions) {
      beast::error_code ignored;
      socket.close(ignored);  // full: refuse rather than run out of descriptors
    } else {
      std::make_shared<Session>(std::move(socket), shared)->Start();
    }
    accept();
  });
}

void Server::Impl::beginShutdown(std::chrono::milliseconds deadline) {
  if (shared.stopping) return;
  shared.stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  // Copy: closing may end a session (and erase it) while we walk the set.
  const std::vector<Session*> current(shared.sessions.begin(), shared.sessions.end());
  for (Session* s : current) {
    if (s->Idle()) s->Close();
  }
  if (shared.sessions.empty()) return;
  deadlineTimer.expires_after(deadline);
  deadlineTimer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    const std::vector<Session*> left(shared.sessions.begin(), shared.sessions.end());
    for (Session* s : left) s->Close();
  });
}

Server::Server(Handler handler, std::chrono::milliseconds headerTimeout, std::function<void(Response&)> baseHeaders)
    : impl_(std::make_unique<Impl>(std::move(handler), headerTimeout, std::move(baseHeaders))) {}

Server::~Server() = default;

base::Status Server::Listen(const std::string& address) {
  const std::string what = "listen tcp " + address;
  // The same accepted forms and error texts as the UDP intake.
  auto resolved = base::ResolveListenAddress("listen tcp", address, SOCK_STREAM);
  if (!resolved) return resolved.error();
  std::vector<tcp::endpoint> candidates;
  for (const auto& a : *resolved) {
    tcp::endpoint ep;
    std::memcpy(ep.data(), &a.addr, a.len);
    ep.resize(a.len);
    candidates.push_back(ep);
  }

  auto& acc = impl_->acceptor;
  std::string lastError = "no address";
  for (const auto& ep : candidates) {
    beast::error_code e;
    acc.open(ep.protocol(), e);
    if (e) {
      lastError = "socket: " + e.message();
      continue;
    }
    acc.set_option(tcp::acceptor::reuse_address(true), e);
    if (ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), e);
    acc.bind(ep, e);
    if (e) {
      lastError = "bind: " + e.message();
      acc.close(e);
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      lastError = "listen: " + e.message();
      acc.close(e);
      continue;
    }
    return base::Ok();
  }
  return base::Error{what + ": " + lastError};
}

uint16_t Server::Port() const {
  beast::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

base::Status Server::Serve() {
  if (!impl_->acceptor.is_open()) return base::Error{"http: server is not listening"};
  impl_->accept();
  for (;;) {
    try {
      impl_->ioc.run();
      return base::Ok();
    } catch (...) {
      // A failure outside a handler (out of memory, out of descriptors) ends
      // the operation it hit, not the service: its completion handler is
      // dropped, and serving goes on.
      base::LogLine("http: connection dropped: " + CaughtText());
    }
  }
}

void Server::Shutdown(std::chrono::milliseconds deadline) {
  asio::post(impl_->ioc, [impl = impl_.get(), deadline] { impl->beginShutdown(deadline); });
}

}  // namespace rozi::httpapi
