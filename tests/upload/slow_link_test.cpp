// The uploader over a really slow uplink: the cloud in a network namespace of
// its own, reached over a veth pair shaped to 1 Mbit/s each way with tbf, as a
// mobile hotspot at a track would be. A capture that takes minutes to send
// must arrive whole, at the first try, with the service's own time limit; the
// batches written meanwhile follow in the next passes.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "upload_fixture.hpp"

namespace rozi::uploadtest {
namespace {

constexpr const char* kHostAddress = "10.231.7.1";
constexpr const char* kCloudAddress = "10.231.7.2";

// A network namespace for the cloud and the shaped veth pair to it; both are
// removed again by the destructor.
class ShapedLink {
 public:
  ShapedLink()
      : ns_("rozi-uplink-" + std::to_string(::getpid())),
        host_("rzu" + std::to_string(::getpid()) + "h"),
        cloud_("rzu" + std::to_string(::getpid()) + "c") {}
  ~ShapedLink() {
    if (made_) {
      (void)run("ip netns del " + ns_);
      (void)run("ip link del " + host_);
    }
  }
  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;

  // Empty once the link is up, else the command that failed.
  std::string Make(const std::string& rate) {
    made_ = true;
    const std::string shape = " root tbf rate " + rate + " burst 32kbit latency 400ms";
    for (const std::string& cmd : {
             "ip netns add " + ns_,
             "ip link add " + host_ + " type veth peer name " + cloud_,
             "ip link set " + cloud_ + " netns " + ns_,
             "ip addr add " + std::string(kHostAddress) + "/30 dev " + host_,
             "ip link set " + host_ + " up",
             "ip netns exec " + ns_ + " ip addr add " + kCloudAddress + "/30 dev " + cloud_,
             "ip netns exec " + ns_ + " ip link set " + cloud_ + " up",
             "tc qdisc add dev " + host_ + shape,
             "ip netns exec " + ns_ + " tc qdisc add dev " + cloud_ + shape,
         }) {
      if (!run(cmd)) return cmd;
    }
    return {};
  }

  // Runs fn on a thread that has entered the cloud's namespace; sockets it
  // opens stay there.
  template <class F>
  bool InCloud(F fn) {
    bool entered = false;
    std::thread([&] {
      const int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (entered) fn();
    }).join();
    return entered;
  }

 private:
  static bool run(const std::string& cmd) {
    return std::system(("PATH=$PATH:/usr/sbin:/sbin; " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string ns_;
  std::string host_;
  std::string cloud_;
  bool made_ = false;
};

TEST(SlowUplink, ACaptureThatTakesMinutesArrivesWholeAndTheBatchesFollow) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace and tc shaping need root";
  if (std::system("PATH=$PATH:/usr/sbin:/sbin; command -v ip >/dev/null && command -v tc >/dev/null") != 0) {
    GTEST_SKIP() << "ip and tc are missing: install Debian's iproute2";
  }
  ShapedLink link;
  if (const std::string failed = link.Make("1mbit"); !failed.empty()) {
    GTEST_SKIP() << "cannot shape a link here: `" << failed << "` failed";
  }
  std::unique_ptr<IngestServer> cloud;
  ASSERT_TRUE(link.InCloud(
      [&] { cloud = std::make_unique<IngestServer>(IngestServer::Handler{}, std::nullopt, kCloudAddress); }));

  Env env;
  env.Configure(cloud->URL(), kKey);
  auto& up = env.Make();  // the service's own limit: 30 s without progress
  // A captureSeconds 60 capture at the game's rate: about 210 s at 1 Mbit/s.
  const std::string capture = kMagic + randomBytes(25'000'000, 60);
  env.Raw("4242__1.f1cap", capture);
  const int earlyBatches = 4;
  for (int i = 0; i < earlyBatches; ++i) env.Batch("4242__1" + std::to_string(i) + ".json", "{\"early\":1}");

  const auto start = std::chrono::steady_clock::now();
  RunningUploader task(up);
  ASSERT_TRUE(cloud->WaitForRequests(earlyBatches, 60s)) << up.LastError();
  // The sampler goes on writing while the capture is on its way.
  const int lateBatches = 6;
  for (int i = 0; i < lateBatches; ++i) env.Batch("4242__2" + std::to_string(i) + ".json", "{\"late\":1}");

  const bool accepted = testsupport::WaitFor([&] { return env.Left("raw").empty(); }, 480s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(accepted) << "the capture was not accepted in 480 s; last error: " << up.LastError();
  ASSERT_TRUE(testsupport::WaitFor([&] { return env.Left("batches").empty(); }, 60s)) << up.LastError();
  EXPECT_EQ(up.LastError(), "");

  const auto requests = cloud->Requests();
  size_t rawAt = requests.size();
  int rawRequests = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].target.starts_with("/v3/ingest/raw/")) {
      ++rawRequests;
      rawAt = i;
    }
  }
  ASSERT_EQ(rawRequests, 1) << "the capture was sent more than once";
  const Received& raw = requests[rawAt];
  EXPECT_TRUE(raw.body == capture) << "body of " << raw.body.size() << " bytes, " << capture.size() << " sent";
  EXPECT_EQ(raw.Header("X-Veltrak-SHA256"), sha256Hex(capture));
  int lateAfter = 0;
  for (size_t i = rawAt + 1; i < requests.size(); ++i) lateAfter += requests[i].body == "{\"late\":1}";
  EXPECT_EQ(lateAfter, lateBatches);
  std::cout << "25 MB capture accepted " << seconds << " s after the start over 1 Mbit/s; " << lateAfter
            << " batches written meanwhile followed it, in later passes\n";
}

}  // namespace
}  // namespace rozi::uploadtest
