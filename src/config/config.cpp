// Configuration defaults, edge.json reading and writing, and the store.
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "config/check.hpp"

namespace rozi::config {

namespace {

constexpr int64_t kDefaultSampleMS = 100;
constexpr int64_t kDefaultUploadMS = 1000;
constexpr int64_t kDefaultCaptureSeconds = 15;
constexpr int64_t kDefaultMinFreeMB = 256;
// A reserve beyond any disk there is; keeps the byte count far from overflow.
constexpr int64_t kLargestMinFreeMB = int64_t{1} << 30;
constexpr int64_t kDefaultHistoryMB = 256;
constexpr int64_t kLargestHistoryMB = int64_t{1} << 30;

// XDG_CONFIG_HOME when set and absolute, else $HOME/.config, else "" (the
// working directory takes its place, so paths come out relative).
std::string userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] != '\0') {
    // A relative XDG_CONFIG_HOME is unusable, and does not fall back to HOME.
    return xdg[0] == '/' ? xdg : "";
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return base::JoinPath({home, ".config"});
  return "";
}

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The code point at s[i] and its length; an invalid byte (base::DecodeUtf8's
// rule) stands for U+FFFD, one byte long, which never counts as space.
size_t cpAt(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  if (const size_t len = base::DecodeUtf8(s, i, cp); len > 0) return len;
  cp = 0xFFFD;
  return 1;
}

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp = 0;
    const size_t len = cpAt(s, begin, cp);
    if (!isUnicodeSpace(cp)) break;
    begin += len;
  }
  // Walk forward remembering where the last non-space code point ended.
  size_t end = begin;
  size_t i = begin;
  while (i < s.size()) {
    uint32_t cp = 0;
    const size_t len = cpAt(s, i, cp);
    i += len;
    if (!isUnicodeSpace(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string DefaultConfigPath() { return base::JoinPath({userConfigDir(), "Veltrak", "edge.json"}); }

std::string DefaultSpoolDir() { return base::JoinPath({userConfigDir(), "Veltrak", "spool"}); }

std::string DefaultDeviceName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "linux-edge";
  std::string name(buf);
  if (trimSpace(name).empty()) return "linux-edge";
  return name;
}

Config DefaultConfig() {
  Config c;
  c.UDPAddress = ":20778";
  c.HTTPAddress = "127.0.0.1:30726";
  c.DeviceName = DefaultDeviceName();
  c.SpoolDir = DefaultSpoolDir();
  c.SampleIntervalMS = kDefaultSampleMS;
  c.UploadIntervalMS = kDefaultUploadMS;
  c.CaptureSeconds = kDefaultCaptureSeconds;
  c.MinFreeMB = kDefaultMinFreeMB;
  c.HistoryMB = kDefaultHistoryMB;
  return c;
}

void NormalizeConfig(Config& cfg) {
  const Config d = DefaultConfig();
  if (cfg.UDPAddress.empty()) cfg.UDPAddress = d.UDPAddress;
  if (cfg.HTTPAddress.empty()) cfg.HTTPAddress = d.HTTPAddress;
  if (cfg.DeviceName.empty()) cfg.DeviceName = d.DeviceName;
  if (cfg.SpoolDir.empty()) cfg.SpoolDir = d.SpoolDir;
  if (cfg.SampleIntervalMS < 50) cfg.SampleIntervalMS = kDefaultSampleMS;
  if (cfg.UploadIntervalMS < 250) cfg.UploadIntervalMS = kDefaultUploadMS;
  if (cfg.CaptureSeconds < 5) cfg.CaptureSeconds = kDefaultCaptureSeconds;
  if (cfg.MinFreeMB < 0) cfg.MinFreeMB = kDefaultMinFreeMB;
  if (cfg.MinFreeMB > kLargestMinFreeMB) cfg.MinFreeMB = kLargestMinFreeMB;
  if (cfg.HistoryMB < 0) cfg.HistoryMB = kDefaultHistoryMB;
  if (cfg.HistoryMB > kLargestHistoryMB) cfg.HistoryMB = kLargestHistoryMB;
  cfg.CloudURL = trimSpace(cfg.CloudURL);
  while (!cfg.CloudURL.empty() && cfg.CloudURL.back() == '/') cfg.CloudURL.pop_back();
  cfg.APIKey = trimSpace(cfg.APIKey);
  // A repeated target would get every datagram twice.
  std::vector<std::string> targets;
  targets.reserve(cfg.ForwardTo.size());
  for (const auto& t : cfg.ForwardTo) {
    std::string trimmed = trimSpace(t);
    if (trimmed.empty() || std::find(targets.begin(), targets.end(), trimmed) != targets.end()) continue;
    targets.push_back(std::move(trimmed));
  }
  cfg.ForwardTo = std::move(targets);
}

base::Status CheckForwardCount(const Config& cfg) {
  if (cfg.ForwardTo.size() <= kMaxForwardTargets) return base::Ok();
  return base::Error{"forwardTo: " + std::to_string(cfg.ForwardTo.size()) + " targets, at most " +
                     std::to_string(kMaxForwardTargets) + " allowed"};
}

void WriteConfig(base::JsonWriter& w, const Config& cfg) {
  w.BeginObject();
  w.PlainKey("udpAddress");
  w.String(cfg.UDPAddress);
  w.PlainKey("httpAddress");
  w.String(cfg.HTTPAddress);
  w.PlainKey("cloudUrl");
  w.String(cfg.CloudURL);
  w.PlainKey("apiKey");
  w.String(cfg.APIKey);
  w.PlainKey("deviceName");
  w.String(cfg.DeviceName);
  w.PlainKey("spoolDir");
  w.String(cfg.SpoolDir);
  w.PlainKey("sampleIntervalMs");
  w.Int(cfg.SampleIntervalMS);
  w.PlainKey("uploadIntervalMs");
  w.Int(cfg.UploadIntervalMS);
  w.PlainKey("captureSeconds");
  w.Int(cfg.CaptureSeconds);
  if (cfg.MinFreeMB != kDefaultMinFreeMB) {
    w.PlainKey("minFreeMB");
    w.Int(cfg.MinFreeMB);
  }
  if (cfg.HistoryMB != kDefaultHistoryMB) {
    w.PlainKey("historyMB");
    w.Int(cfg.HistoryMB);
  }
  if (!cfg.ForwardTo.empty()) {
    w.PlainKey("forwardTo");
    w.BeginArray();
    for (const auto& t : cfg.ForwardTo) w.String(t);
    w.EndArray();
  }
  w.EndObject();
}

base::Result<std::string> EncodeConfigFile(const Config& cfg) {
  std::string out;
  base::JsonWriter w(out, 2);
  WriteConfig(w, cfg);
  if (w.failed()) return base::Error{w.errorText()};
  out.push_back('\n');
  return out;
}

base::Status DecodeConfigValue(const boost::json::value& doc, std::string_view what, Config& cfg) {
  base::JsonObjectReader r(doc, what);
  r.ReadString("udpAddress", cfg.UDPAddress);
  r.ReadString("httpAddress", cfg.HTTPAddress);
  r.ReadString("cloudUrl", cfg.CloudURL);
  r.ReadString("apiKey", cfg.APIKey);
  r.ReadString("deviceName", cfg.DeviceName);
  r.ReadString("spoolDir", cfg.SpoolDir);
  r.ReadInt64("sampleIntervalMs", cfg.SampleIntervalMS);
  r.ReadInt64("uploadIntervalMs", cfg.UploadIntervalMS);
  r.ReadInt64("captureSeconds", cfg.CaptureSeconds);
  r.ReadInt64("minFreeMB", cfg.MinFreeMB);
  r.ReadInt64("historyMB", cfg.HistoryMB);
  r.ReadStringArray("forwardTo", cfg.ForwardTo);
  return r.status();
}

base::Status DecodeConfigJSON(std::string_view text, std::string_view what, Config& cfg) {
  auto doc = base::ParseJson(text);
  if (!doc) return base::Error{std::string(what) + ": " + doc.error().text};
  return DecodeConfigValue(*doc, what, cfg);
}

namespace {

// The file's text; none when there is no file (or no directory on its path).
base::Result<std::optional<std::string>> readConfigFile(const std::string& path) {
  auto text = base::ReadWholeFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  const int code = text.error().code;
  if (code == ENOENT || code == ENOTDIR) return std::optional<std::string>();
  return text.error();
}

// What a file's text (or its absence) configures: the defaults, then the
// file's keys, normalised.
base::Result<Config> configFrom(const std::optional<std::string>& text, const std::string& path) {
  Config cfg = DefaultConfig();
  if (!text) return cfg;
  if (auto st = DecodeConfigJSON(*text, path, cfg); !st) return st.error();
  NormalizeConfig(cfg);
  return cfg;
}

}  // namespace

base::Result<std::unique_ptr<ConfigStore>> LoadConfig(const std::string& path, base::FileOps& ops) {
  auto text = readConfigFile(path);
  if (!text) return text.error();
  auto cfg = configFrom(*text, path);
  if (!cfg) return cfg.error();
  std::unique_ptr<ConfigStore> store(new ConfigStore(path, std::move(*cfg), ops));
  store->known = std::move(*text);
  return store;
}

Config ConfigStore::Get() const {
  std::shared_lock lock(mu);
  return cfg;
}

void ConfigStore::normalize() { NormalizeConfig(cfg); }

base::Result<base::UniqueFd> ConfigStore::lockAcrossProcesses() const {
  if (auto st = base::MkdirAll(base::DirName(path), 0700); !st) return st.error();
  // A file of its own: edge.json is replaced by every save, so a lock on it
  // would stay with the file replaced.
  auto held = base::LockFile(path + ".lock", 0600);
  // A file system without locks (some network mounts) cannot order saves
  // across processes; saving as before beats never saving at all.
  if (!held && (held.error().code == ENOLCK || held.error().code == EOPNOTSUPP)) return base::UniqueFd();
  return held;
}

base::Status ConfigStore::writeFile(std::string text, uint64_t seq) {
  // Another save made its values current after this one and has written them
  // already: this older text must not replace them.
  if (seq < written) return base::Ok();

  // Durable before the rename: a power cut must never leave a cut-off
  // edge.json that would keep the service from starting. The file holds the
  // API key: a stale temporary file with wider permissions must not pass
  // them on. The lock makes this save the temporary file's one writer; one
  // left by a crash is truncated and reused.
  auto st = base::AtomicReplace(path, text, {0600, false}, ops);
  if (st) {
    written = seq;
    known = std::move(text);
  }
  return st;
}

UpdateOutcome ConfigStore::Update(const std::function<void(Config&)>& change) {
  using Kind = UpdateOutcome::Kind;
  std::lock_guard fileLock(fileMu);
  // From the read to the rename: a save of another process in between would
  // be lost, or write the same temporary file. A lock that cannot be taken
  // fails the save like a write that fails: after the change is checked and
  // made current.
  const auto held = lockAcrossProcesses();
  auto onDisk = readConfigFile(path);
  if (!onDisk) return {Kind::kStorage, onDisk.error().text};
  // A file that is gone holds nothing newer: the save writes the settings in
  // force again rather than the defaults.
  Config next;
  if (*onDisk && *onDisk != known) {
    auto newer = configFrom(*onDisk, path);
    if (!newer) return {Kind::kStorage, newer.error().text};
    next = std::move(*newer);
  } else {
    next = Get();
  }
  change(next);
  NormalizeConfig(next);
  if (auto checked = CheckConfig(next); !checked) return {Kind::kRefused, checked.error().text};
  auto text = EncodeConfigFile(next);
  if (!text) return {Kind::kStorage, text.error().text};
  uint64_t seq = 0;
  {
    std::unique_lock lock(mu);
    cfg = std::move(next);
    seq = ++saves;
  }
  if (!held) return {Kind::kStorage, held.error().text};
  if (auto st = writeFile(std::move(*text), seq); !st) return {Kind::kStorage, st.error().text};
  return {};
}

UpdateOutcome ConfigStore::Merge(const Config& change) {
  return Update([&change](Config& next) {
    auto keepUnlessSet = [](std::string& setting, const std::string& asked) {
      if (!asked.empty()) setting = asked;
    };
    keepUnlessSet(next.CloudURL, change.CloudURL);
    keepUnlessSet(next.APIKey, change.APIKey);
    keepUnlessSet(next.DeviceName, change.DeviceName);
    keepUnlessSet(next.SpoolDir, change.SpoolDir);
    keepUnlessSet(next.UDPAddress, change.UDPAddress);
    keepUnlessSet(next.HTTPAddress, change.HTTPAddress);
    if (!change.ForwardTo.empty()) next.ForwardTo = change.ForwardTo;
  });
}

}  // namespace rozi::config
