// The runtime record: its initial state and setError.
#include "live/runtime.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"
#include "support/runtime_parts.hpp"

namespace rozi::live {
namespace {

class RuntimeTest : public testing::Test, protected testsupport::RuntimeParts {
 protected:
  // makeRuntime returns an error text, empty on success. A fatal failure here makes GoogleTest
  // skip the test body, so the tests can dereference rt_ without checking it.
  void SetUp() override { ASSERT_EQ(makeRuntime(tmp / "edge.json"), ""); }
};

TEST_F(RuntimeTest, StartsWithTheInitialLiveStateAndNoHistory) {
  const Runtime& rt = *rt_;
  EXPECT_EQ(rt.state.TrackID, -1);
  EXPECT_FALSE(rt.state.Connected);
  EXPECT_TRUE(rt.state.LastPacketAt.IsZero());
  EXPECT_EQ(rt.state.PacketCounts.Size(), 0u);
  EXPECT_TRUE(rt.history.empty());
  // Compares addresses: the runtime refers to the fixture's store itself, not to a copy of it.
  EXPECT_EQ(&rt.config, store_.get());
}

TEST_F(RuntimeTest, SetErrorStoresTheText) {
  Runtime& rt = *rt_;
  rt.setError(base::Error{"listen udp :20778: bind: Address already in use"});
  EXPECT_EQ(rt.state.LastError, "listen udp :20778: bind: Address already in use");
  auto json = testsupport::EncodeLiveState(rt.state);
  ASSERT_TRUE(json.ok());
  // The closing brace in the searched text also pins lastError as the last field of its object.
  EXPECT_NE(json->find(R"("lastError":"listen udp :20778: bind: Address already in use"})"), std::string::npos);
}

}  // namespace
}  // namespace rozi::live
