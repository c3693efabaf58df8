// The helpers of the messages handlers see (Request, Response) and the
// chunked-transfer framing of a stream's frames (Chunk); declared in
// server.hpp. Plain functions on values: any thread, no locks.
#include "httpapi/server.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace rozi::httpapi {

namespace {

std::string_view firstHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

}  // namespace

std::string_view Request::Header(std::string_view name) const { return firstHeader(headers, name); }

void Response::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& kv) { return base::EqualFold(kv.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

std::string_view Response::Header(std::string_view name) const { return firstHeader(headers, name); }

std::string Chunk(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (auto p : parts) size += p.size();
  char line[2 * sizeof(size_t) + 2];
  const auto r = std::to_chars(line, line + sizeof line, size, 16);
  std::string out;
  out.reserve(static_cast<size_t>(r.ptr - line) + size + 4);
  out.append(line, r.ptr).append("\r\n");
  for (auto p : parts) out.append(p);
  out.append("\r\n");
  return out;
}

}  // namespace rozi::httpapi
