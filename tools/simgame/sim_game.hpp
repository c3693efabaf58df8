// A simulated game session: a field of cars lapping a closed track, sent as the
// game's datagrams at the game's own rates. Used by the rozi-sim sender and by
// tests and benchmarks that need a realistic stream. Deterministic: the same
// options give the same datagrams, so a test can reason about them.
//
// One SimGame belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace rozi::simgame {

struct SimOptions {
  uint32_t Rate = 60;  // frames per second for the per-frame packet types
  uint8_t PlayerCarIndex = 0;
  uint64_t SessionUID = 1;
  int8_t TrackId = 7;
  // Seconds of session time after which the session restarts under the same
  // UID, as a restart from the pause menu does; 0 never. The service counts a
  // restart only after 120 s of session time.
  double RestartAfter = 0;
  // The player's pace lap by lap, as a share of the racing line's speed
  // (0.5 to 1): the first for lap 1, and so on, the last for every lap after.
  // Empty: 0.99 for every lap. A lap at a known pace against another gives a
  // known gap between them.
  std::vector<double> PlayerPaces;
};

class SimGame {
 public:
  using Emit = std::function<void(std::span<const uint8_t>)>;

  explicit SimGame(const SimOptions& options);
  ~SimGame();
  SimGame(const SimGame&) = delete;
  SimGame& operator=(const SimGame&) = delete;

  // Plays one frame (1/Rate seconds) and passes each datagram due in it to
  // emit, in sending order. The view is valid only during the call.
  void Step(const Emit& emit);
  // Ends the session: the session-end event and the final classification.
  void Finish(const Emit& emit);

  // Frames played so far, restarts included, and the time they cover.
  uint64_t Frames() const;
  double PlayedSeconds() const;
  // Session time of the latest frame.
  double SessionTime() const;
  int Restarts() const;
  // The track length the session packets announce, in metres.
  uint16_t TrackLength() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rozi::simgame
