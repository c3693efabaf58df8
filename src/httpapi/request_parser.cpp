// Reading one request; see request_parser.hpp.
#include "httpapi/request_parser.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace rozi::httpapi {

namespace http = boost::beast::http;

// A connection goes through these in order: a fresh parser before each request, CheckHead on the
// header read's result, AnswersBadRequest if a read failed, TakeRequest once the body is complete.
void ResetRequestParser(std::optional<RequestParser>& parser) {
  parser.emplace();
  parser->header_limit(static_cast<uint32_t>(kHeadLimit));
  parser->body_limit(kBodyLimit);
}

boost::beast::error_code CheckHead(boost::beast::error_code ec, size_t headBytes) {
  // An earlier error is kept; a head of 65536 bytes passes, 65537 becomes header_limit, which
  // AnswersBadRequest turns into a 400.
  if (!ec && headBytes > kHeadLimit) return http::error::header_limit;
  return ec;
}

bool AnswersBadRequest(boost::beast::error_code ec) {
  namespace asio = boost::asio;
  // end_of_stream belongs to the HTTP category itself, so it must be ruled out before the category
  // test below.
  if (ec == http::error::end_of_stream || ec == boost::beast::error::timeout || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset || ec == asio::error::eof || ec == asio::error::bad_descriptor) {
    return false;
  }
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

Request TakeRequest(RequestParser& parser) {
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // Without a '?', find gives npos and substr keeps the whole target; "/a?b=1" gives "/a".
  req.path = req.target.substr(0, req.target.find('?'));
  req.headers.reserve(16);
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body());
  return req;
}

}  // namespace rozi::httpapi
