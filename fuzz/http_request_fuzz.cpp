// The server's request reading on any bytes, with its own parser set-up and
// limits (request_parser.hpp), one request after another as on a kept-alive
// connection. Every request read has a head within 64 KiB (counted again from
// what was parsed) and a body within 1 MiB that matches its Content-Length;
// and the outcome does not depend on how the bytes arrive: read whole and read
// in pieces of the size the first byte gives, the requests and the reply to the
// last bytes are the same. The rest of the input is expanded (expand.hpp) so that short
// inputs reach the limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "expand.hpp"
#include "httpapi/request_parser.hpp"

namespace {

using namespace rozi::httpapi;
namespace http = boost::beast::http;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "request reading invariant broken: %s\n", what);
  std::abort();
}

// A connection whose bytes arrive at most `piece` at a time.
class PieceStream {
 public:
  PieceStream(std::string_view data, size_t piece) : data_(data), piece_(piece) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    if (data_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    const size_t n =
        boost::asio::buffer_copy(buffers, boost::asio::buffer(data_.data(), std::min(piece_, data_.size())));
    data_.remove_prefix(n);
    return n;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

// What the client sees: the requests served, then how the connection ends.
// Beast may name a bad head differently depending on where the bytes broke
// (a stray CR is a bad line ending whole, a partial message in pieces), but
// the reply is the same.
struct Outcome {
  enum class End { kAskedToClose, kBadRequest, kClosed };
  std::vector<Request> requests;
  End end = End::kAskedToClose;

  bool operator==(const Outcome& o) const {
    if (end != o.end || requests.size() != o.requests.size()) return false;
    for (size_t i = 0; i < requests.size(); ++i) {
      const Request& a = requests[i];
      const Request& b = o.requests[i];
      if (a.method != b.method || a.target != b.target || a.headers != b.headers || a.body != b.body) return false;
    }
    return true;
  }
};

// The head as parsed, written out again in its shortest form ("name:value");
// trailer fields of a chunked body join the same fields later, so this is
// taken before the body is read.
size_t headSize(const RequestParser& p) {
  const auto& m = p.get();
  size_t n = m.method_string().size() + 1 + m.target().size() + 1 + 8 + 2;  // "HTTP/1.1" CRLF
  for (const auto& f : m) n += f.name_string().size() + 1 + f.value().size() + 2;
  return n + 2;
}

// Reads requests the way a server session does, until one fails or asks to
// close, or a bounded number were read.
Outcome serve(std::string_view bytes, size_t piece) {
  PieceStream stream(bytes, piece);
  boost::beast::flat_buffer buffer(kReadBufferLimit);
  std::optional<RequestParser> parser;
  Outcome out;
  for (int i = 0; i < 16; ++i) {
    ResetRequestParser(parser);
    boost::beast::error_code ec;
    const size_t head = http::read_header(stream, buffer, *parser, ec);
    ec = CheckHead(ec, head);
    if (!ec) {
      require(head <= kHeadLimit, "a head the server reads is within 64 KiB");
      require(headSize(*parser) <= head, "the parsed head is no larger than the bytes it came from");
      if (!parser->is_done()) http::read(stream, buffer, *parser, ec);
    }
    if (ec) {
      out.end = AnswersBadRequest(ec) ? Outcome::End::kBadRequest : Outcome::End::kClosed;
      return out;
    }
    const bool keepAlive = parser->get().keep_alive();
    const bool chunked = parser->chunked();
    const auto length = parser->content_length();
    Request req = TakeRequest(*parser);
    require(req.body.size() <= kBodyLimit, "a body the server reads is within 1 MiB");
    if (!chunked) require(req.body.size() == length.value_or(0), "the body is as long as its Content-Length says");
    require(req.path == req.target.substr(0, req.target.find('?')), "the path is the target without its query");
    out.requests.push_back(std::move(req));
    if (!keepAlive) return out;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? std::numeric_limits<size_t>::max() : data[0];
  static std::string bytes;
  rozi::fuzz::Expand(std::span<const uint8_t>(data + 1, size - 1), bytes);
  const Outcome whole = serve(bytes, std::numeric_limits<size_t>::max());
  if (piece != std::numeric_limits<size_t>::max()) {
    require(serve(bytes, piece) == whole, "the requests do not depend on how the bytes arrive");
  }
  return 0;
}
