// The body of POST /api/config on any bytes, through the function the route
// calls (httpapi::DecodeConfigBody). It either yields a configuration of valid
// UTF-8 or the route's exact error text; what follows the value is never read;
// and a configuration sent back in the API's own form decodes to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_writer.hpp"
#include "config/config.hpp"
#include "httpapi/routes.hpp"

namespace {

using rozi::config::Config;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "configuration body invariant broken: %s\n", what);
  std::abort();
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : rozi::base::DecodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto got = rozi::httpapi::DecodeConfigBody(body);
  if (!got) {
    require(got.error().text == "invalid JSON", "a refusal is the route's text");
    return 0;
  }
  const Config& c = *got;
  for (const std::string* s : {&c.UDPAddress, &c.HTTPAddress, &c.CloudURL, &c.APIKey, &c.DeviceName, &c.SpoolDir}) {
    require(validUtf8(*s), "decoded text is valid UTF-8");
  }

  const auto tail = rozi::httpapi::DecodeConfigBody(std::string(body) + " ]\x01 {");
  require(tail.ok() && *tail == c, "bytes after the value are not read");

  std::string sent;
  rozi::base::JsonWriter w(sent);
  rozi::config::WriteConfig(w, c);
  require(!w.failed(), "a decoded configuration can be written");
  if (sent.size() <= rozi::httpapi::kConfigBodyLimit) {
    // Written without minFreeMB or historyMB when it is 256, as a fresh
    // decode would leave it 0.
    Config want = c;
    if (want.MinFreeMB == 256) want.MinFreeMB = 0;
    if (want.HistoryMB == 256) want.HistoryMB = 0;
    const auto back = rozi::httpapi::DecodeConfigBody(sent);
    require(back.ok() && *back == want, "the API's own form reads back to the same values");
  }
  return 0;
}
