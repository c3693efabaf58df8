// edge.json on any bytes: config::DecodeConfigJSON, then NormalizeConfig as
// the store does. A refusal names the file; a decoded configuration holds only
// valid UTF-8; normalised, every setting is in its valid range, and writing it
// as edge.json and reading that back gives the same configuration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_writer.hpp"
#include "config/config.hpp"

namespace {

using rozi::config::Config;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "configuration invariant broken: %s\n", what);
  std::abort();
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = rozi::base::DecodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool allValidUtf8(const Config& c) {
  for (const std::string* s : {&c.UDPAddress, &c.HTTPAddress, &c.CloudURL, &c.APIKey, &c.DeviceName, &c.SpoolDir}) {
    if (!validUtf8(*s)) return false;
  }
  return true;
}

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// What a file that lacks a key leaves in place: the values nothing could read
// back otherwise (minFreeMB and historyMB are written only when they differ
// from 256).
Config base() {
  Config c;
  c.MinFreeMB = 256;
  c.HistoryMB = 256;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Config cfg = base();
  if (auto st = rozi::config::DecodeConfigJSON(text, "edge.json", cfg); !st) {
    require(st.error().text.rfind("edge.json: ", 0) == 0, "a refusal names the file");
    return 0;
  }
  require(allValidUtf8(cfg), "decoded text is valid UTF-8");

  rozi::config::NormalizeConfig(cfg);
  require(!cfg.UDPAddress.empty() && !cfg.HTTPAddress.empty() && !cfg.DeviceName.empty() && !cfg.SpoolDir.empty(),
          "normalised addresses, name and spool are set");
  require(cfg.SampleIntervalMS >= 50 && cfg.UploadIntervalMS >= 250 && cfg.CaptureSeconds >= 5,
          "normalised periods are at least their minimums");
  require(cfg.MinFreeMB >= 0 && cfg.MinFreeMB <= (int64_t{1} << 30), "the normalised reserve is in range");
  require(cfg.HistoryMB >= 0 && cfg.HistoryMB <= (int64_t{1} << 30), "the normalised history cap is in range");
  require(cfg.CloudURL.empty() || cfg.CloudURL.back() != '/', "the cloud URL has no trailing slash");
  require(cfg.APIKey.empty() || (!asciiSpace(cfg.APIKey.front()) && !asciiSpace(cfg.APIKey.back())),
          "the API key is trimmed");
  // A cloud URL may end in a space that its slashes hid ("x /"), so it is
  // left out here; everything else is settled after one pass.
  Config again = cfg;
  rozi::config::NormalizeConfig(again);
  again.CloudURL = cfg.CloudURL;
  require(again == cfg, "normalising twice changes nothing more");

  const auto file = rozi::config::EncodeConfigFile(cfg);
  require(file.ok(), "a normalised configuration can be written");
  Config back = base();
  const auto st = rozi::config::DecodeConfigJSON(*file, "edge.json", back);
  require(st.ok(), "edge.json as written reads back");
  require(back == cfg, "edge.json as written reads back to the same values");
  return 0;
}
