// Seed corpora for the fuzz targets, made from what each parser really meets:
// datagrams of the simulated game, edge.json as the service writes it, the
// dashboard's configuration bodies, requests of browsers and tools (some at
// the server's limits), capture files of a simulated race, and the lap
// history's cursors and trace BLOBs:
//   rozi_fuzz_seeds <target> <directory>
#include <array>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "expand.hpp"
#include "history/history.hpp"
#include "history/trace_blob.hpp"
#include "simgame/packet_builder.hpp"
#include "simgame/sim_game.hpp"
#include "spool/capture_format.hpp"
#include "telemetry/catalogue.hpp"

namespace {

using namespace rozi::telemetry;
using namespace rozi::simgame;

using Seeds = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

bool writeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// One datagram of every type from a race under UID 42 (the fuzz target's
// session), a few seconds in, with the player last in the car table; a
// restart, a track change and the shapes of the rejections.
Seeds decoderSeeds() {
  Seeds seeds;
  std::array<bool, kPacketTypes> have{};
  SimOptions o;
  o.SessionUID = 42;
  o.PlayerCarIndex = 23;
  SimGame game(o);
  for (int f = 0; f < 180; ++f) {
    game.Step([&](std::span<const uint8_t> d) {
      const uint8_t id = d[offsets::header::kPacketId];
      if (f < 120 || have[id]) return;
      have[id] = true;
      seeds.emplace_back(std::string(PacketName(id)), std::vector<uint8_t>(d.begin(), d.end()));
    });
  }
  const HeaderFields restart{.SessionUID = 42, .SessionTime = 3.0f, .PlayerCarIndex = 11};
  for (uint8_t id = 0; id < kPacketTypes; ++id) {
    if (!have[id])
      seeds.emplace_back(std::string(PacketName(id)), PacketBuilder(static_cast<PacketId>(id), restart).Build());
  }
  seeds.emplace_back("Session track change",
                     PacketBuilder(PacketId::kSession, restart).Session({.TrackId = 5}).Build());
  seeds.emplace_back("Motion restart", PacketBuilder(PacketId::kMotion, restart).Build());
  auto header = PacketBuilder(PacketId::kEvent, restart).Build();
  header.resize(kHeaderSize);
  seeds.emplace_back("header only", header);
  header.resize(12);
  seeds.emplace_back("short", header);
  return seeds;
}

// n levels of arrays around a number.
std::string nested(int n) {
  return std::string(static_cast<size_t>(n), '[') + "1" + std::string(static_cast<size_t>(n), ']');
}

// edge.json as setup writes it, and as people edit it by hand.
Seeds configSeeds() {
  rozi::config::Config c;
  c.UDPAddress = ":20778";
  c.HTTPAddress = "127.0.0.1:30726";
  c.CloudURL = "https://ingest.example.com";
  c.APIKey = "key-123";
  c.DeviceName = "sim-rig-1";
  c.SpoolDir = "/var/lib/rozi/.config/Veltrak/spool";
  c.SampleIntervalMS = 100;
  c.UploadIntervalMS = 1000;
  c.CaptureSeconds = 15;
  c.MinFreeMB = 256;
  c.HistoryMB = 256;
  Seeds seeds;
  seeds.emplace_back("written", bytesOf(*rozi::config::EncodeConfigFile(c)));
  c.MinFreeMB = 0;
  c.DeviceName = "Portim\xc3\xa3o \xe2\x80\xa8 rig";
  seeds.emplace_back("written with minFreeMB", bytesOf(*rozi::config::EncodeConfigFile(c)));
  const char* texts[][2] = {
      {"keys in other case", R"({"UDPADDRESS":":1","DeviceName":"x","SAMPLEINTERVALMS":50})"},
      {"nulls and unknown keys", R"({"cloudUrl":null,"extra":{"a":[1,2.5,true,"s"]},"minFreeMB":-1})"},
      {"history cap out of range", R"({"historyMB":-1,"minFreeMB":5})"},
      {"cloud url with spaces and slashes", "{\"cloudUrl\":\" \\u00a0https://c.example.com// \",\"apiKey\":\"\\tk \"}"},
      {"escapes", R"({"deviceName":"\ud83c\udfc1 \u2028 \u0000 \" \\ \/"})"},
      {"invalid utf-8", "{\"deviceName\":\"rig\xff\xe2\x82 \xed\xa0\x80\xc0\xaf\"}"},
      {"wrong type", R"({"captureSeconds":"15"})"},
      {"fraction", R"({"uploadIntervalMs":250.5})"},
      {"large numbers", R"({"minFreeMB":9223372036854775807,"captureSeconds":-9223372036854775808})"},
      {"trailing data", R"({"deviceName":"x"} {})"},
      {"not an object", "[\"deviceName\"]"},
  };
  for (const auto& [name, text] : texts) seeds.emplace_back(name, bytesOf(text));
  seeds.emplace_back("deep unknown key", bytesOf("{\"x\":" + nested(300) + ",\"deviceName\":\"deep\"}"));
  return seeds;
}

// What the dashboard's settings form and local tools post.
Seeds configBodySeeds() {
  Seeds seeds;
  const char* texts[][2] = {
      {"dashboard form", R"({"cloudUrl":"https://ingest.example.com","apiKey":"k","deviceName":"sim-rig-1"})"},
      {"all five", R"({"udpAddress":":1","httpAddress":"127.0.0.1:2","cloudUrl":"u","apiKey":"k","deviceName":"d"})"},
      {"ignored keys", R"({"spoolDir":"/x","sampleIntervalMs":500,"minFreeMB":256,"other":[{}]})"},
      {"null", "null"},
      {"empty object", "{}"},
      {"trailing data", R"({"deviceName":"x"} garbage)"},
      {"invalid utf-8", "{\"deviceName\":\"rig\xff\"}"},
      {"other case", R"({"DEVICENAME":"x"})"},
      {"wrong type", R"({"apiKey":5})"},
  };
  for (const auto& [name, text] : texts) seeds.emplace_back(name, bytesOf(text));
  seeds.emplace_back("deep", bytesOf("{\"x\":" + nested(2000) + "}"));
  return seeds;
}

// The first byte is the size of the pieces the bytes arrive in (0: at once);
// the rest is a request stream, long runs written short (expand.hpp).
Seeds httpRequestSeeds() {
  Seeds seeds;
  auto add = [&](const char* name, char piece, const std::string& stream) {
    seeds.emplace_back(name, bytesOf(std::string(1, piece) + stream));
  };
  add("health", 0, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:30726\r\nConnection: close\r\n\r\n");
  add("browser", 0,
      "GET /api/state?t=1 HTTP/1.1\r\nHost: localhost:30726\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n"
      "Accept-Encoding: gzip, deflate\r\nCookie: a=b\r\n\r\n");
  add("pipelined in pieces", 7,
      "GET / HTTP/1.1\r\nHost: x\r\n\r\nPOST /api/config HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 20\r\n\r\n{\"deviceName\":\"rig\"}HEAD /events HTTP/1.0\r\n\r\n");
  add("chunked body", 3,
      "POST /api/config HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n"
      "Trailer: x\r\n\r\n");
  add("folded header", 1, "GET / HTTP/1.1\r\nX-Long: a\r\n  b\r\nHost: x\r\n\r\n");
  add("bad", 0, "GET / HTTP/9.9\r\n\r\n");
  // Heads of exactly 64 KiB and one byte more, bodies of exactly 1 MiB and
  // one byte more.
  for (const size_t extra : {size_t{0}, size_t{1}}) {
    const std::string start = "GET /api/health HTTP/1.1\r\nX-Pad: ";
    std::string head = start;
    rozi::fuzz::AppendRun(head, 65536 + extra - start.size() - 4, 'a');
    add(extra == 0 ? "head at the limit" : "head past the limit", 0, head + "\r\n\r\n");
    const size_t body = (1 << 20) + extra;
    std::string post = "POST /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n{}";
    rozi::fuzz::AppendRun(post, body - 2, ' ');
    add(extra == 0 ? "body at the limit" : "body past the limit", 0, post);
  }
  return seeds;
}

// Capture files of a short simulated race: whole, cut off in a record's
// header and in its payload, empty, and not a capture at all; and a name.
Seeds captureSeeds() {
  using namespace rozi::spool;
  std::vector<uint8_t> file(kCaptureMagic.begin(), kCaptureMagic.end());
  SimOptions o;
  o.SessionUID = 42;
  SimGame game(o);
  int64_t milli = 1'784'000'000'000;
  for (int f = 0; f < 30; ++f) {
    game.Step([&](std::span<const uint8_t> d) {
      uint8_t header[kRecordHeaderSize];
      EncodeRecordHeader(header, milli++, static_cast<uint32_t>(d.size()));
      file.insert(file.end(), header, header + kRecordHeaderSize);
      file.insert(file.end(), d.begin(), d.end());
    });
  }
  Seeds seeds;
  seeds.emplace_back("race", file);
  const size_t magic = kCaptureMagic.size();
  seeds.emplace_back("cut in a header", std::vector<uint8_t>(file.begin(), file.begin() + magic + 5));
  seeds.emplace_back("cut in a payload",
                     std::vector<uint8_t>(file.begin(), file.begin() + magic + kRecordHeaderSize + 9));
  seeds.emplace_back("empty", std::vector<uint8_t>(file.begin(), file.begin() + magic));
  seeds.emplace_back("no magic", bytesOf("F1CAPV1\n"));
  seeds.emplace_back("name", bytesOf("raw/42_1784000000000000000__1784000000000000000.f1cap.open"));
  return seeds;
}

// The history target's first byte chooses its parser (history_fuzz.cpp):
// cursors as the list makes them and a few it refuses; the traces of a lap
// resampled onto the grid, of no point, and one cut short.
Seeds historySeeds() {
  using namespace rozi::history;
  Seeds seeds;
  auto cursor = [&](std::string name, std::string_view text) {
    std::vector<uint8_t> b{0};
    b.insert(b.end(), text.begin(), text.end());
    seeds.emplace_back("cursor " + name, std::move(b));
  };
  cursor("listed", Cursor{1'784'000'000'123, 42}.Text());
  cursor("lowest", Cursor{std::numeric_limits<int64_t>::min(), 1}.Text());
  cursor("leading zero", "01.2");
  cursor("no id", "1784000000123.");
  auto trace = [&](std::string name, std::vector<uint8_t> blob) {
    blob.insert(blob.begin(), 1);
    seeds.emplace_back("trace " + name, std::move(blob));
  };
  std::vector<RawPoint> raw;
  for (int i = 0; i < 40; ++i) {
    RawPoint p;
    p.Distance = 1.3f * static_cast<float>(i);
    p.LapTimeMs = static_cast<uint32_t>(17 * i);
    p.Speed = static_cast<uint16_t>(200 + i);
    p.Throttle = static_cast<float>(i % 10) / 10;
    p.Steer = static_cast<float>(i % 7) / 7 - 0.5f;
    p.Gear = static_cast<int8_t>(i / 8);
    p.Rpm = static_cast<uint16_t>(9000 + 50 * i);
    raw.push_back(p);
  }
  const auto blob = *EncodeTrace(ToGrid(raw));
  trace("lap", blob);
  trace("empty", *EncodeTrace({}));
  trace("cut short", std::vector<uint8_t>(blob.begin(), blob.end() - 3));
  return seeds;
}

bool writeSeeds(const Seeds& seeds, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seeds) {
    std::string file;
    for (const char c : name) file += c == ' ' ? '-' : c;
    if (!writeFile(dir / file, bytes)) {
      std::perror((dir / file).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rozi_fuzz_seeds <target> <directory>\n");
    return 2;
  }
  const std::string target = argv[1];
  Seeds seeds;
  if (target == "decoder") {
    seeds = decoderSeeds();
  } else if (target == "config") {
    seeds = configSeeds();
  } else if (target == "config_body") {
    seeds = configBodySeeds();
  } else if (target == "http_request") {
    seeds = httpRequestSeeds();
  } else if (target == "capture") {
    seeds = captureSeeds();
  } else if (target == "history") {
    seeds = historySeeds();
  } else {
    std::fprintf(stderr, "rozi_fuzz_seeds: no seeds for %s\n", target.c_str());
    return 1;
  }
  return writeSeeds(seeds, argv[2]) ? 0 : 1;
}
