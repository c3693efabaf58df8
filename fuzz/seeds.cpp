// Seed corpora for the fuzz targets, made with the packet builder and the
// simulated game so that fuzzing starts from datagrams the game really sends:
//   rozi_fuzz_seeds decoder <directory>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "telemetry/catalogue.hpp"
#include "telemetry/packet_builder.hpp"
#include "telemetry/sim_game.hpp"

namespace {

using namespace rozi::telemetry;

bool writeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// One datagram of every type from a race under UID 42 (the fuzz target's
// session), a few seconds in, with the player last in the car table; a
// restart, a track change and the shapes of the rejections.
bool decoderSeeds(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  std::array<bool, kPacketTypes> have{};
  SimOptions o;
  o.SessionUID = 42;
  o.PlayerCarIndex = 23;
  SimGame game(o);
  for (int f = 0; f < 180; ++f) {
    game.Step([&](std::span<const uint8_t> d) {
      const uint8_t id = d[6];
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
  if (target == "decoder") return decoderSeeds(argv[2]) ? 0 : 1;
  return 0;  // a target without generated seeds starts from its committed ones, if any
}
