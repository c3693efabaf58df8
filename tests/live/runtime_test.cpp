// The runtime record: its initial state and setError.
#include "live/runtime.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace rozi::live {
namespace {

TEST(Runtime, StartsWithTheInitialLiveStateAndNoHistory) {
  testsupport::TempDir tmp;
  auto store = config::LoadConfig(tmp / "edge.json");
  ASSERT_TRUE(store.ok());
  Runtime rt(**store, nullptr, nullptr);
  EXPECT_EQ(rt.state.TrackID, -1);
  EXPECT_FALSE(rt.state.Connected);
  EXPECT_TRUE(rt.state.LastPacketAt.IsZero());
  EXPECT_EQ(rt.state.PacketCounts.Size(), 0u);
  EXPECT_TRUE(rt.history.empty());
  EXPECT_EQ(&rt.config, store->get());
}

TEST(Runtime, SetErrorStoresTheText) {
  testsupport::TempDir tmp;
  auto store = config::LoadConfig(tmp / "edge.json");
  ASSERT_TRUE(store.ok());
  Runtime rt(**store, nullptr, nullptr);
  rt.setError(base::Error{"listen udp :20778: bind: Address already in use"});
  EXPECT_EQ(rt.state.LastError, "listen udp :20778: bind: Address already in use");
  auto json = telemetry::EncodeLiveState(rt.state);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("lastError":"listen udp :20778: bind: Address already in use"})"), std::string::npos);
}

}  // namespace
}  // namespace rozi::live
