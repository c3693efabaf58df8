// Gather sends with sendmsg; see gather_send.hpp.
#include "httpapi/gather_send.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace rozi::httpapi {

namespace {

// Moves next, and the iovec at it, past the first sent bytes of parts[next..]
// and past the empty parts after them.
void skipSent(std::span<iovec> parts, size_t& next, size_t sent) {
  // Example: 5 bytes sent over parts of 5, 0 and 7 bytes. The first two fail the strict comparison
  // and are passed over, using up the 5, and next stops at the third with its range untouched.
  for (; next < parts.size(); ++next) {
    iovec& v = parts[next];
    if (sent < v.iov_len) {
      v.iov_base = static_cast<char*>(v.iov_base) + sent;
      v.iov_len -= sent;
      return;
    }
    sent -= v.iov_len;
  }
}

}  // namespace

boost::system::error_code GatherSend(int fd, std::span<iovec> parts, size_t& next) {
  while (next < parts.size()) {
    msghdr msg{};
    msg.msg_iov = &parts[next];
    // sendmsg rejects a list longer than IOV_MAX, so a longer one goes out over several rounds.
    msg.msg_iovlen = std::min<size_t>(parts.size() - next, IOV_MAX);
    const ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A full socket is no error: the caller learns of it from next, which is still short of
      // parts.size().
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return {errno, boost::system::system_category()};
    }
    skipSent(parts, next, static_cast<size_t>(r));
  }
  return {};
}

void GatherSendWhenWritable(boost::asio::ip::tcp::socket& socket, std::span<iovec> parts, size_t next,
                            std::shared_ptr<const void> keep, std::function<void(boost::system::error_code)> done) {
  socket.async_wait(
      boost::asio::ip::tcp::socket::wait_write,
      [&socket, parts, next, keep = std::move(keep), done = std::move(done)](boost::system::error_code ec) mutable {
        // next is this handler's own copy, while the iovecs are trimmed in place, so both together
        // record where the following wait resumes.
        if (!ec) ec = GatherSend(socket.native_handle(), parts, next);
        if (ec || next == parts.size()) return done(ec);
        GatherSendWhenWritable(socket, parts, next, std::move(keep), std::move(done));
      });
}

}  // namespace rozi::httpapi
