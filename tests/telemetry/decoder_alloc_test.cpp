// applyPacket runs for every datagram under the live store's lock: once a session's
// texts are in place it must not allocate. Counted with a replacement of the
// global operator new that counts only while a test asks it to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "decoder_fixture.hpp"

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

// g++ pairs a `new` it inlines with the free() below and calls it a mismatch;
// the pair is this replacement's own malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace rozi::telemetry {
namespace {

using namespace simgame;

using testing::feed;
using testing::freshState;
using testing::header;

TEST(ApplyPacketAllocation, NoneOnceTheSessionTextsAreSet) {
  // A 20-digit UID and a track name too long for std::string's inline buffer.
  constexpr uint64_t kUid = 18'446'744'073'709'551'000ULL;
  std::vector<PacketBuilder> stream;
  for (uint8_t id = 0; id < kPacketTypes; ++id) stream.emplace_back(static_cast<PacketId>(id), header(kUid, 50.0f, 23));
  stream[1].Session({.SessionType = 10, .TrackId = 4});  // "Sprint Shootout 1", "Barcelona-Catalunya"

  LiveState s = freshState();
  for (const auto& p : stream) ASSERT_TRUE(feed(s, p).ok());
  ASSERT_EQ(s.TrackName, "Barcelona-Catalunya");

  allocations = 0;
  counting = true;
  for (int round = 0; round < 3; ++round) {
    for (const auto& p : stream) (void)feed(s, p);
  }
  counting = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(s.InvalidPackets, 0U);
}

}  // namespace
}  // namespace rozi::telemetry
