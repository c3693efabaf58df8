// Gather sends: a list of byte ranges (iovecs) written to a non-blocking socket
// with sendmsg, as many parts a call as the system takes, so that a body
// assembled from texts that already exist (the state document) and an event
// stream's shared frames go out without being copied together, in few system
// calls. (Asio's own gather write passes a handful of buffers per call: 150
// system calls for the state document instead of 3.) Both the parts body of a
// reply and every event stream send through here.
//
// Threads: GatherSend may run on any thread (the send helpers call it for the
// streams of a broadcast); GatherSendWhenWritable runs on the socket's I/O
// thread and so do its completions. No locks: the caller owns the parts.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace rozi::httpapi {

// Sends parts[next..] on the non-blocking socket fd until every part is sent
// or the socket is full, retrying a call that a signal interrupted; a peer
// that went away is an error, never a SIGPIPE. Moves next, and the iovec at
// it, past every byte the socket took. Returns the error of a send that
// failed; none when all went out or the socket is full (next < parts.size()).
boost::system::error_code GatherSend(int fd, std::span<iovec> parts, size_t& next);

// Sends parts[next..] once the socket has room, again after each time it
// fills, until all are sent or a send fails, then calls done with the error
// (or none); it never calls done before the first wait. keep holds what the
// iovecs and their bytes live in until then; done must keep socket's owner.
void GatherSendWhenWritable(boost::asio::ip::tcp::socket& socket, std::span<iovec> parts, size_t next,
                            std::shared_ptr<const void> keep, std::function<void(boost::system::error_code)> done);

}  // namespace rozi::httpapi
