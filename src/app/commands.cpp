// Command dispatch and the setup and status commands.
#include "app/commands.hpp"

#include <cstdio>

#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/net.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "upload/http_client.hpp"

namespace rozi::app {

namespace {

// A service that gives no sign of life for this long counts as stopped, because statusCommand
// treats every failed request alike.
constexpr auto kStatusTimeout = std::chrono::seconds(10);

// Writes by length, since a string_view need not end in a zero byte. The text may stay in stdio's
// buffer until main flushes it after Main returns.
void writeStdout(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Only for outcomes other than kOk, which would also come out as 2: asking for help is a success,
// a bad command line is not.
int flagExit(base::FlagSet::Outcome o) { return o == base::FlagSet::Outcome::kHelp ? 0 : 2; }

// The comma-separated items of a flag's value; blank items are left out (the
// configuration trims each).
std::vector<std::string> splitList(std::string_view value) {
  // "a:1, ,b:2," gives "a:1" and "b:2": the blank item is skipped, and the trailing comma leaves
  // an empty rest that ends the loop.
  std::vector<std::string> out;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view item = value.substr(0, comma);
    if (item.find_first_not_of(" \t") != std::string_view::npos) out.emplace_back(item);
    // Must come before remove_prefix: npos + 1 wraps to 0, so the last item would never be removed
    // and the loop would not end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// Only the first word selects a command. An unknown word is not removed, so it reaches the flag
// parser of run, which decides what becomes of it.
int Main(const std::vector<std::string>& all) {
  const std::string defaultPath = config::DefaultConfigPath();
  std::vector<std::string> args = all;
  if (!args.empty() && args[0] == "version") {
    writeStdout(std::string(base::kVersion) + "\n");
    return 0;
  }
  if (!args.empty() && args[0] == "setup") {
    return setupCommand(std::vector<std::string>(args.begin() + 1, args.end()), defaultPath);
  }
  if (!args.empty() && args[0] == "status") return statusCommand(defaultPath);
  if (!args.empty() && args[0] == "run") args.erase(args.begin());

  base::FlagSet flags("run");
  // Define hands out a reference to the value that Parse fills in, so path is read only after
  // Parse and only while flags lives.
  const std::string& path = flags.Define("config", defaultPath, "configuration file");
  if (const auto o = flags.Parse(args); o != base::FlagSet::Outcome::kOk) return flagExit(o);
  if (auto st = run(path); !st) base::Fatal(st.error().text);
  return 0;
}

int setupCommand(const std::vector<std::string>& args, const std::string& configPath) {
  base::FlagSet flags("setup");
  const std::string& cloud = flags.Define("cloud", "", "Veltrak Cloud URL");
  const std::string& apiKey = flags.Define("api-key", "", "collector API key");
  const std::string& device = flags.Define("device", "", "device name");
  const std::string& spoolDir = flags.Define("spool", "", "spool directory");
  const std::string& udp = flags.Define("udp", "", "UDP listen address");
  const std::string& http = flags.Define("http", "", "local HTTP listen address");
  const std::string& forward =
      flags.Define("forward", "", "UDP targets that get a copy of every datagram: HOST:PORT,HOST:PORT");
  const std::string& path = flags.Define("config", configPath, "configuration file");
  if (const auto o = flags.Parse(args); o != base::FlagSet::Outcome::kOk) return flagExit(o);

  // The stored configuration is loaded first because Merge lays the given flags over it. Fatal
  // ends the process, so store holds a value from here on.
  auto store = config::LoadConfig(path);
  if (!store) base::Fatal(store.error().text);
  // An empty flag changes nothing, so setup can never clear a setting. What
  // the service would refuse at its next start is refused here, with the
  // same words.
  config::Config change;
  change.CloudURL = cloud;
  change.APIKey = apiKey;
  change.DeviceName = device;
  change.SpoolDir = spoolDir;
  change.UDPAddress = udp;
  change.HTTPAddress = http;
  change.ForwardTo = splitList(forward);
  // Merge both checks and saves; success is printed only once it has reported no error.
  const auto saved = (*store)->Merge(change);
  if (!saved.ok()) base::Fatal(saved.error);
  writeStdout("Configuration saved to " + path + "\n");
  return 0;
}

int statusCommand(const std::string& configPath) {
  auto store = config::LoadConfig(configPath);
  if (!store) base::Fatal(store.error().text);
  // The address comes from the configuration file, not from the running process. ":8080" splits
  // into an empty host and becomes "localhost:8080"; an address with a host is used as it stands.
  std::string address = (*store)->Get().HTTPAddress;
  // No host part means this machine, as for the listener.
  if (auto hp = base::SplitHostPort(address); hp && hp->first.empty()) address = "localhost" + address;

  upload::HttpClient client(kStatusTimeout);
  auto reply = client.Get("http://" + address + "/api/health");
  // No reply gives exit status 1, so a script can tell a stopped service without reading the text.
  if (!reply) {
    writeStdout("Veltrak Rozi is stopped\n");
    return 1;
  }
  writeStdout(reply->body);
  writeStdout("\n");
  return 0;
}

}  // namespace rozi::app
