// The runtime record: its initial state and setError.
#include "live/runtime.hpp"

#include <gtest/gtest.h>

#include "live/hub.hpp"
#include "spool/spool.hpp"
#include "support/temp_dir.hpp"
#include "upload/uploader.hpp"

namespace rozi::live {
namespace {

// A runtime over the parts a service shares, in a temporary directory.
struct Parts {
  Parts() {
    store = std::move(config::LoadConfig(tmp / "edge.json").value());
    spool = std::move(spool::NewSpool(tmp / "spool", 15).value());
    uploader = std::make_unique<upload::Uploader>(*store, *spool,
                                                  std::make_unique<upload::HttpClient>(upload::HttpClientOptions{}));
    rt = std::make_unique<Runtime>(*store, *spool, *uploader, hub);
  }
  testsupport::TempDir tmp;
  std::unique_ptr<config::ConfigStore> store;
  std::unique_ptr<spool::Spool> spool;
  Hub hub;
  std::unique_ptr<upload::Uploader> uploader;
  std::unique_ptr<Runtime> rt;
};

TEST(Runtime, StartsWithTheInitialLiveStateAndNoHistory) {
  Parts p;
  const Runtime& rt = *p.rt;
  EXPECT_EQ(rt.state.TrackID, -1);
  EXPECT_FALSE(rt.state.Connected);
  EXPECT_TRUE(rt.state.LastPacketAt.IsZero());
  EXPECT_EQ(rt.state.PacketCounts.Size(), 0u);
  EXPECT_TRUE(rt.history.empty());
  EXPECT_EQ(&rt.config, p.store.get());
}

TEST(Runtime, SetErrorStoresTheText) {
  Parts p;
  Runtime& rt = *p.rt;
  rt.setError(base::Error{"listen udp :20778: bind: Address already in use"});
  EXPECT_EQ(rt.state.LastError, "listen udp :20778: bind: Address already in use");
  auto json = telemetry::EncodeLiveState(rt.state);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("lastError":"listen udp :20778: bind: Address already in use"})"), std::string::npos);
}

}  // namespace
}  // namespace rozi::live
