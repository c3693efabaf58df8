// The service's settings, their defaults, and the one store that holds
// them for the whole process and keeps them in edge.json.
//
// Threads: every task and HTTP handler reads the store through Get (a copy);
// the setup command and the local API change it through Update.
// Locks: ConfigStore::mu guards cfg and is held only to copy it in or out, so
// that a reader never waits for a flush to storage (on an SD card that is
// seconds, and the sampler reads the store on every flush tick). fileMu
// guards the file, written and known; it orders the writes, and is taken
// before mu, never after. A save whose text is older than one already
// written leaves the file to the newer one. Other processes save the file too
// (setup beside the service, several setups at once): every save also holds
// an flock on edge.json.lock beside it, taken after fileMu and before mu,
// from its read of the file to its rename.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/file_ops.hpp"
#include "base/fs.hpp"
#include "base/json_writer.hpp"

namespace rozi::config {

struct Config {
  std::string UDPAddress;
  std::string HTTPAddress;
  std::string CloudURL;
  std::string APIKey;
  std::string DeviceName;
  std::string SpoolDir;
  int64_t SampleIntervalMS = 0;
  int64_t UploadIntervalMS = 0;
  int64_t CaptureSeconds = 0;
  // Free space the spool leaves on its file system, in MiB (1048576 bytes);
  // 0 keeps none.
  int64_t MinFreeMB = 0;
  // The most the lap history may take on disk, in MiB; 0 keeps no history.
  int64_t HistoryMB = 0;
  // UDP targets ("host:port") that get a copy of every datagram received, in
  // this order; empty forwards nothing. Resolved by the service at start.
  std::vector<std::string> ForwardTo;

  // The cloud side is used only when both its URL and its key are set.
  bool CloudConfigured() const { return !CloudURL.empty() && !APIKey.empty(); }
  friend bool operator==(const Config&, const Config&) = default;
};

// The most forwarding targets a configuration may name: each costs a send per
// datagram on the intake's path.
inline constexpr size_t kMaxForwardTargets = 8;

// The defaults, computed afresh from the environment and host name each call.
Config DefaultConfig();
std::string DefaultConfigPath();
std::string DefaultSpoolDir();
std::string DefaultDeviceName();

// The keys in field order, as one object (the file and the local API share
// this form). Keys added after the first nine are written only when they
// differ from their defaults, so a file written before them keeps its bytes.
void WriteConfig(base::JsonWriter& w, const Config& cfg);
// edge.json's text: two-space indent, keys in field order, one trailing line feed.
base::Result<std::string> EncodeConfigFile(const Config& cfg);
// Decodes a parsed JSON document over cfg, under the same key rules.
base::Status DecodeConfigValue(const boost::json::value& doc, std::string_view what, Config& cfg);
// Decodes a JSON document over cfg (keys exact, then any case; unknown keys
// ignored; null or missing keys leave the value). what names the source in errors.
base::Status DecodeConfigJSON(std::string_view text, std::string_view what, Config& cfg);

// Why an Update failed: the configuration it would save is refused (the
// user's mistake: nothing was saved), or the file could not be read or
// written.
struct UpdateOutcome {
  enum class Kind { kSaved, kRefused, kStorage };
  Kind kind = Kind::kSaved;
  std::string error;
  bool ok() const { return kind == Kind::kSaved; }
};

class ConfigStore {
 public:
  Config Get() const;
  // Applies change to the newest configuration, then saves it if CheckConfig
  // accepts it. The newest is the file's, read with LoadConfig's rules, when
  // the file changed on disk since the store last read or wrote it (setup or
  // a hand edit while the service runs): a save never reverts a newer file.
  // A file that is gone changes nothing: the settings in force are written.
  // The result is current in memory once accepted, so the settings that take
  // effect live (cloud URL, API key, device name) follow at once.
  UpdateOutcome Update(const std::function<void(Config&)>& change);
  // The change a user asks for (rozi setup, the dashboard), through Update:
  // each text setting and the forwarding list that change holds replaces
  // the one in force; an empty one keeps it, so a change never clears a
  // setting. Numbers are not changed here.
  UpdateOutcome Merge(const Config& change);
  const std::string& Path() const { return path; }

 private:
  friend base::Result<std::unique_ptr<ConfigStore>> LoadConfig(const std::string& path, base::FileOps& ops);
  ConfigStore(std::string p, Config c, base::FileOps& o) : path(std::move(p)), ops(o), cfg(std::move(c)) {}
  void normalize();
  // Creates the file's directory and waits for the lock other processes take
  // to save the file; the lock is held while the descriptor is open.
  base::Result<base::UniqueFd> lockAcrossProcesses() const;
  // Writes text as save number seq; fileMu and the lock across processes held.
  base::Status writeFile(std::string text, uint64_t seq);

  mutable std::shared_mutex mu;  // guards cfg and saves
  const std::string path;        // as the caller gave it
  base::FileOps& ops;
  Config cfg;
  uint64_t saves = 0;  // Update calls that made their cfg current

  std::mutex fileMu;     // guards the file at path, written and known
  uint64_t written = 0;  // the newest save whose text the file holds
  // The file's text as the store last read or wrote it; none for no file.
  std::optional<std::string> known;
};

// A missing file (or missing directory on its path) gives the defaults. ops
// writes the file on Update.
base::Result<std::unique_ptr<ConfigStore>> LoadConfig(const std::string& path,
                                                      base::FileOps& ops = base::SystemFileOps());

// Brings a configuration into its valid form (exposed for the store and tests).
// ForwardTo is trimmed, its empty entries and repeats dropped, but never cut to
// kMaxForwardTargets: a list too long is refused by CheckForwardCount instead,
// so that no target a user wrote down is silently dropped.
void NormalizeConfig(Config& cfg);

// Fails when ForwardTo names more than kMaxForwardTargets targets.
base::Status CheckForwardCount(const Config& cfg);

}  // namespace rozi::config
