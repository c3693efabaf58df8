// The uploader's transport and task: the limit on silence, cancellation of a
// pending request and of the wait, HTTPS verification, connection reuse, and
// Run picking up changed settings.
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "test_certs.hpp"
#include "upload_fixture.hpp"

namespace rozi::uploadtest {
namespace {

// Polls cond every few milliseconds for at most the bound.
template <class F>
bool Eventually(F cond, std::chrono::seconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(UploaderTransport, AServerThatStallsIsCutOffAtTheTimeLimit) {
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "batch");
    Env env([](const Received&) { return Reply::Stall(); });
    auto& up = env.Make(1000ms);
    if (raw) {
      env.Raw("s__1.f1cap", kMagic);
    } else {
      env.Batch("s__1.json", "{}");
    }
    env.Cycle();
    EXPECT_EQ(env.server.Requests().size(), 1u);
    EXPECT_NE(up.LastError().find("timed out"), std::string::npos) << up.LastError();
    EXPECT_EQ(env.Left(raw ? "raw" : "batches").size(), 1u);
  }
}

// The limit is on silence, not on the length of a request: a reply that comes
// a byte at a time, each well inside the limit, is waited for though the
// whole takes several times the limit (a slow uplink does the same to a
// capture's body).
TEST(UploaderTransport, AReplyThatKeepsComingIsWaitedForPastTheLimit) {
  Env env([](const Received&) { return Reply::Trickle("HTTP/1.1 200 OK", 100ms); });
  auto& up = env.Make(1000ms);
  env.Batch("s__1.json", "{}");
  const auto start = std::chrono::steady_clock::now();
  env.Cycle();
  EXPECT_EQ(up.LastError(), "");
  EXPECT_TRUE(env.Left("batches").empty());
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2s) << "the reply took longer than the limit";
}

// The time limit is 30 s here, as in the service: only cancellation can end
// the request within the bound.
TEST(UploaderTransport, CancellationEndsAPendingRequestAtOnce) {
  Env env([](const Received&) { return Reply::Stall(); });
  auto& up = env.Make(30s);
  env.Raw("s__1.f1cap", kMagic + std::string(100'000, 'r'));
  RunningUploader task(up);
  ASSERT_TRUE(env.server.WaitForRequests(1));
  ASSERT_TRUE(task.StopWithin(10s));
  EXPECT_EQ(up.LastError(), "PUT " + env.server.URL() + "/v3/ingest/raw/s__1.f1cap: request cancelled");
  EXPECT_EQ(env.Left("raw").size(), 1u);
}

TEST(UploaderTransport, CancellationEndsTheWaitAtOnce) {
  // The longest interval the settings allow must not overflow the deadline.
  for (const int64_t interval : {int64_t{3'600'000}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(interval);
    Env env;
    config::Config c = env.store->Get();
    c.UploadIntervalMS = interval;
    ASSERT_TRUE(env.store->Update(testsupport::ReplaceWith(c)).ok());
    auto& up = env.Make();
    env.Batch("s__1.json", "{}");
    RunningUploader task(up);
    ASSERT_TRUE(task.StopWithin(10s));
    EXPECT_EQ(env.server.Connections(), 0);
    EXPECT_EQ(up.LastError(), "");
  }
}

// Run reads the settings before each wait: configuring the cloud while it
// runs starts the uploads, and a clean cycle clears an earlier error.
TEST(UploaderTransport, RunPicksUpChangedSettings) {
  Env env;
  env.Configure("", "");
  auto& up = env.Make();
  env.Batch("s__1.json", "{}");
  up.setError(base::Error{"earlier failure"});
  RunningUploader task(up);
  env.Configure(env.server.URL(), kKey);
  ASSERT_TRUE(env.server.WaitForRequests(1));
  EXPECT_TRUE(Eventually([&] { return env.Left("batches").empty() && up.LastError().empty(); }));
  EXPECT_EQ(env.server.Requests()[0].Header("Authorization"), "Bearer " + kKey);
}

// A connection is kept across requests and cycles; one the client gave up on
// (a runaway reply) is replaced by a new one.
TEST(UploaderTransport, ReusesTheConnectionWhileTheServerKeepsIt) {
  int n = 0;
  Env env([&](const Received&) {
    return ++n == 2 ? Reply::Status("HTTP/1.1 200 OK", std::string(1 << 20, 'x'))
                    : Reply::Status("HTTP/1.1 200 OK", "{}");
  });
  env.Make();
  env.Batch("s__1.json", "{}");
  env.Raw("s__1.f1cap", kMagic);
  env.Cycle();
  env.Batch("s__2.json", "{}");
  env.Batch("s__3.json", "{}");
  env.Cycle();
  const auto reqs = env.server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].conn, 1);
  EXPECT_EQ(reqs[1].conn, 1);
  EXPECT_EQ(reqs[2].conn, 2);
  EXPECT_EQ(reqs[3].conn, 2);
  EXPECT_EQ(env.server.Connections(), 2);
}

TEST(UploaderTransport, HttpsIsVerifiedAgainstTheTrustedAuthorities) {
  const CertAuthority ca = MakeAuthority("Rozi Test CA");
  const CertAuthority stranger = MakeAuthority("Rozi Stranger CA");
  const ServerIdentity id = MakeServerIdentity(ca);
  testsupport::TempDir files;
  const auto writeFile = [&](const std::string& name, const std::string& text) {
    std::ofstream(files / name) << text;
    return files / name;
  };
  const std::string caFile = writeFile("ca.pem", ca.certPem);
  const std::string strangerFile = writeFile("stranger.pem", stranger.certPem);

  const struct {
    const char* name;
    std::string caFile;  // empty: the system trust store
    bool accepted;
  } cases[] = {
      {"the authority that signed the server", caFile, true},
      {"the system trust store", "", false},
      {"another authority", strangerFile, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env({}, TlsIdentity{id.certPem, id.keyPem});
    auto& up = env.Make(upload::HttpClientOptions{10s, c.caFile});
    env.Raw("s__1.f1cap", kMagic + "over tls");
    env.Cycle();
    if (c.accepted) {
      EXPECT_EQ(up.LastError(), "");
      ASSERT_EQ(env.server.Requests().size(), 1u);
      EXPECT_EQ(env.server.Requests()[0].body, kMagic + "over tls");
      EXPECT_TRUE(env.server.Requests()[0].chunked);
      EXPECT_TRUE(env.Left("raw").empty());
    } else {
      EXPECT_TRUE(up.LastError().starts_with("PUT " + env.server.URL() + "/v3/ingest/raw/s__1.f1cap: SSL"))
          << up.LastError();
      EXPECT_TRUE(env.server.Requests().empty());
      EXPECT_EQ(env.Left("raw").size(), 1u);
    }
  }
}

// The status command's request keeps working beside the uploader's.
TEST(HttpClient, GetReturnsStatusAndBody) {
  IngestServer server([](const Received& r) {
    return r.method == "GET" ? Reply::Status("HTTP/1.1 200 OK", R"({"ok":true})") : Reply::Status("HTTP/1.1 405 Nope");
  });
  upload::HttpClient client(5s);
  auto reply = client.Get(server.URL() + "/api/health");
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"ok":true})");
  EXPECT_EQ(server.Requests()[0].target, "/api/health");
}

}  // namespace
}  // namespace rozi::uploadtest
