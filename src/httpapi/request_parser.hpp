// How the server reads one request: Beast's parser with the server's limits,
// the bound on the whole head, which read errors get a 400, and the Request
// the handlers see. The server and the request fuzz target both use these, so
// the parser that is fuzzed is the parser that serves. Beast types: include
// this only inside src/httpapi (and the fuzz target).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "httpapi/server.hpp"

namespace rozi::httpapi {

// The request line, the header fields and the empty line after them.
inline constexpr size_t kHeadLimit = 64 * 1024;
inline constexpr uint64_t kBodyLimit = 1 << 20;

// The most a connection's read buffer holds of what the parser has not taken
// yet. Beast takes a body as it arrives, but keeps a chunk's size line and
// the trailer fields whole until they end, with no bound of its own, and scans
// them again at every read: unbounded, a client trickling one endless line
// takes the server's memory and CPU. Past this they are refused like a head
// that is too long.
inline constexpr size_t kReadBufferLimit = kHeadLimit;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Makes parser a fresh one for the next request on a connection, with the
// limits set (a Beast parser reads one message only).
void ResetRequestParser(std::optional<RequestParser>& parser);

// The outcome of reading a head of headBytes bytes that ended with ec. Beast
// bounds the request line and the fields each on their own; this bounds the
// two together, so a head is refused past exactly kHeadLimit bytes however it
// is split.
boost::beast::error_code CheckHead(boost::beast::error_code ec, size_t headBytes);

// Whether a failed read is answered with 400 before the connection closes (a
// malformed or oversized request); otherwise the connection just closes (the
// peer went away, timed out or reset).
bool AnswersBadRequest(boost::beast::error_code ec);

// The request of a parser that is done, as the handlers see it (without the
// peer's address); the body is moved out.
Request TakeRequest(RequestParser& parser);

}  // namespace rozi::httpapi
