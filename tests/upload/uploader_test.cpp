// The upload cycle and the cloud ingest protocol, against a real ingest server
// on 127.0.0.1: order and limits, the exact requests, deletion only after
// acceptance, the refusal texts, and lastError.
#include "upload/uploader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <random>

#include <gtest/gtest.h>

#include "upload_fixture.hpp"

namespace rozi::uploadtest {
namespace {

TEST(Uploader, NothingIsReadOrSentWhileUnconfigured) {
  const struct {
    const char* name;
    bool url;
    bool key;
  } cases[] = {{"no cloud URL", false, true}, {"no API key", true, false}, {"neither", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.Configure(c.url ? env.server.URL() : "", c.key ? kKey : "");
    int opened = 0;
    env.ops.onOpen = [&](const std::string&) { return ++opened, 0; };
    auto& up = env.Make();
    env.Batch("s__1000000000001.json", "{}");
    env.Raw("s__1000000000000000001.f1cap", kMagic);
    up.setError(base::Error{"earlier failure"});
    env.Cycle();
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(env.server.Connections(), 0);
    EXPECT_EQ(env.Left("batches").size(), 1u);
    EXPECT_EQ(env.Left("raw").size(), 1u);
    EXPECT_EQ(up.LastError(), "earlier failure");
  }
}

// 40 batches and 5 captures: the first cycle sends batches 1 to 32 and
// captures 1 to 4, the second the rest; each clears lastError.
TEST(Uploader, BatchesGoOldestFirstThenRawWithinTheCycleLimitsOnOneConnection) {
  Env env;
  auto& up = env.Make();
  // Created newest first, so that only the names can give the order.
  for (int i = 40; i >= 1; --i)
    env.Batch("s__" + std::to_string(1'700'000'000'000 + i) + ".json", "b" + std::to_string(i));
  for (int i = 5; i >= 1; --i)
    env.Raw("s__" + std::to_string(1'700'000'000'000'000'000 + i) + ".f1cap", kMagic + "r" + std::to_string(i));

  const auto expectSent = [&](size_t from, int firstBatch, int batches, int firstRaw, int raws) {
    const auto reqs = env.server.Requests();
    ASSERT_EQ(reqs.size(), from + static_cast<size_t>(batches + raws));
    for (int i = 0; i < batches; ++i) {
      const auto& r = reqs[from + static_cast<size_t>(i)];
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.body, "b" + std::to_string(firstBatch + i));
    }
    for (int i = 0; i < raws; ++i) {
      const auto& r = reqs[from + static_cast<size_t>(batches + i)];
      EXPECT_EQ(r.method, "PUT");
      EXPECT_EQ(r.body, kMagic + "r" + std::to_string(firstRaw + i));
    }
  };

  up.setError(base::Error{"old"});
  env.Cycle();
  expectSent(0, 1, 32, 1, 4);
  EXPECT_EQ(env.Left("batches").size(), 8u);
  EXPECT_EQ(env.Left("raw"), std::vector<std::string>{"s__1700000000000000005.f1cap"});
  EXPECT_EQ(up.LastError(), "");
  EXPECT_EQ(env.server.Connections(), 1) << "every request of the cycle on one kept-alive connection";

  up.setError(base::Error{"old"});
  env.Cycle();
  expectSent(36, 33, 8, 5, 1);
  EXPECT_TRUE(env.Left("batches").empty());
  EXPECT_TRUE(env.Left("raw").empty());
  EXPECT_EQ(up.LastError(), "");

  up.setError(base::Error{"old"});
  env.Cycle();  // nothing left to send
  EXPECT_EQ(env.server.Requests().size(), 45u);
  EXPECT_EQ(up.LastError(), "");
}

// While the cloud refuses, every cycle tries the oldest file again from the
// names it knows: no listing per cycle. Once it accepts, the known names go in
// order, and a file put in older than them waits for the next listing.
TEST(Uploader, AFailingCloudCostsNoListingAndKnownNamesGoInOrder) {
  std::atomic<bool> refuse{true};
  Env env(
      [&](const Received&) { return refuse ? Reply::Status("HTTP/1.1 503 Service Unavailable", "down") : Reply{}; });
  auto& up = env.Make();
  for (int i = 3; i >= 1; --i) env.Batch("s__" + std::to_string(1000 + i) + ".json", "b" + std::to_string(i));
  env.Raw("s__1.f1cap", kMagic);
  for (int i = 0; i < 5; ++i) env.Cycle();
  EXPECT_EQ(up.LastError(), "cloud 503 Service Unavailable: down");
  EXPECT_EQ(up.Listings(), 1u) << "one listing, then the known names";
  auto reqs = env.server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) EXPECT_EQ(r.body, "b1");

  refuse = false;
  env.Batch("s__1000.json", "b0");  // older than every known name
  env.Cycle();
  reqs = env.server.Requests();
  ASSERT_EQ(reqs.size(), 10u) << up.LastError();
  const std::vector<std::string> want = {"b1", "b2", "b3", "b0", kMagic};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(reqs[5 + i].body, want[i]) << i;
  EXPECT_EQ(up.Listings(), 3u) << "the window used up: batches listed once more; raw listed once";
  EXPECT_TRUE(env.Left("batches").empty());
  EXPECT_TRUE(env.Left("raw").empty());
}

// More files than one listing keeps: all of them go, oldest first, within the
// cycle limits, and each listing serves many cycles.
TEST(Uploader, ABacklogLargerThanTheWindowDrainsCompletelyInOrder) {
  Env env;
  auto& up = env.Make();
  const int batches = static_cast<int>(upload::kWindow) * 2 + 50;
  // Names from a shuffled order, so that only the names can give the order.
  std::vector<int> order(static_cast<size_t>(batches));
  for (int i = 0; i < batches; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (const int i : order) env.Batch("s__" + std::to_string(100000 + i) + ".json", std::to_string(i));
  int cycles = 0;
  while (!env.Left("batches").empty() && cycles < 100) {
    env.Cycle();
    ++cycles;
    ASSERT_EQ(up.LastError(), "");
  }
  EXPECT_EQ(cycles, (batches + upload::kBatchesPerCycle - 1) / upload::kBatchesPerCycle);
  const auto reqs = env.server.Requests();
  ASSERT_EQ(reqs.size(), static_cast<size_t>(batches));
  for (int i = 0; i < batches; ++i) EXPECT_EQ(reqs[static_cast<size_t>(i)].body, std::to_string(i));
  // Three windows of batches and one more listing when the last ran out in
  // the middle of a cycle (it finds nothing), plus the empty raw directory
  // once per cycle.
  EXPECT_EQ(up.Listings(), 4u + static_cast<uint64_t>(cycles));
}

TEST(Uploader, BatchRequestIsThePostOfTheFileBytes) {
  Env env;
  env.Configure(env.server.URL() + "/edge", kKey);
  auto& up = env.Make();
  const std::string body = R"({"version":1,"batchId":"edge01-1","samples":[{"speedKph":301}]})";
  env.Batch("77-1__1700000000123.json", body);
  env.Batch("77-1__1700000000123.json.tmp", "not yet");  // still being written: not picked up
  env.Cycle();
  ASSERT_EQ(env.server.Requests().size(), 1u);
  const Received r = env.server.Requests()[0];
  EXPECT_EQ(r.method + " " + r.target + " " + r.version, "POST /edge/v3/ingest/batches HTTP/1.1");
  EXPECT_EQ(r.HeaderNames(), (std::vector<std::string>{"authorization", "content-length", "content-type", "host"}));
  EXPECT_EQ(r.Header("Authorization"), "Bearer " + kKey);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(env.Left("batches"), std::vector<std::string>{"77-1__1700000000123.json.tmp"});
  EXPECT_EQ(up.LastError(), "");
}

TEST(Uploader, RawRequestIsAChunkedPutWithDigestSessionAndSequence) {
  const struct {
    std::string file;
    std::string content;
    std::string target;
    std::string session;
    std::string sequence;
  } cases[] = {
      {"unknown__123.f1cap", kMagic, "/v3/ingest/raw/unknown__123.f1cap", "unknown", "123"},
      {"a__b__c.f1cap", kMagic + "x", "/v3/ingest/raw/a__b__c.f1cap", "a", "b__c"},
      {"__7.f1cap", kMagic, "/v3/ingest/raw/__7.f1cap", "", "7"},
      {"s__.f1cap", kMagic, "/v3/ingest/raw/s__.f1cap", "s", ""},
      {"12345678901234567890__1700000000000000000.f1cap", kMagic + randomBytes(300'000, 1),
       "/v3/ingest/raw/12345678901234567890__1700000000000000000.f1cap", "12345678901234567890", "1700000000000000000"},
      {"a b%\xC3\xA9/?#__1.f1cap", kMagic, "/v3/ingest/raw/a%20b%25%C3%A9%2F%3F%23__1.f1cap", "a b%\xC3\xA9/?#", "1"},
      {"x@-_.~$&+:=!'()*,;__2.f1cap", kMagic, "/v3/ingest/raw/x@-_.~$&+:=%21%27%28%29%2A%2C%3B__2.f1cap",
       "x@-_.~$&+:=!'()*,;", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.file.find('/') != std::string::npos) {
      // A file name cannot hold "/"; the escaping of it is checked on its own.
      EXPECT_EQ("/v3/ingest/raw/" + upload::EscapePathSegment(c.file), c.target);
      continue;
    }
    Env env;
    auto& up = env.Make();
    env.Raw(c.file, c.content);
    env.Raw("z__9.f1cap.open", kMagic);  // still being written: not picked up
    env.Cycle();
    ASSERT_EQ(env.server.Requests().size(), 1u) << up.LastError();
    const Received r = env.server.Requests()[0];
    EXPECT_EQ(r.method + " " + r.target + " " + r.version, "PUT " + c.target + " HTTP/1.1");
    EXPECT_EQ(r.HeaderNames(),
              (std::vector<std::string>{"authorization", "content-type", "host", "transfer-encoding",
                                        "x-veltrak-sequence", "x-veltrak-session", "x-veltrak-sha256"}));
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + kKey);
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.Header("X-Veltrak-Session"), c.session);
    EXPECT_EQ(r.Header("X-Veltrak-Sequence"), c.sequence);
    EXPECT_EQ(r.Header("X-Veltrak-SHA256"), sha256Hex(c.content));
    EXPECT_EQ(r.body, c.content);
    EXPECT_EQ(env.Left("raw"), std::vector<std::string>{"z__9.f1cap.open"});
    EXPECT_EQ(up.LastError(), "");
  }
}

TEST(Uploader, DigestOfAMagicOnlyCaptureIsTheDigestOfThoseEightBytes) {
  Env env;
  env.Make();
  env.Raw("s__1.f1cap", kMagic);
  env.Cycle();
  ASSERT_EQ(env.server.Requests().size(), 1u);
  // SHA-256("F1CAPV2\n"), worked out apart from the code under test.
  EXPECT_EQ(env.server.Requests()[0].Header("X-Veltrak-SHA256"), sha256Hex(kMagic));
  EXPECT_EQ(sha256Hex(kMagic).size(), 64u);
}

TEST(Uploader, RawNameWithoutSeparatorOrWithAControlCharacterFailsEveryCycleAndStays) {
  for (const std::string name : {"plain.f1cap", "a\r\nX-Injected: 1__5.f1cap", "tab\t__5.f1cap"}) {
    SCOPED_TRACE(name);
    Env env;
    auto& up = env.Make();
    env.Batch("s__1.json", "{}");
    env.Raw(name, kMagic);
    env.Raw("zz__1.f1cap", kMagic);  // held back behind it
    for (int cycle = 0; cycle < 2; ++cycle) {
      env.Cycle();
      EXPECT_EQ(up.LastError(), "invalid raw spool name");
    }
    ASSERT_EQ(env.server.Requests().size(), 1u);  // the batch only
    EXPECT_EQ(env.server.Requests()[0].method, "POST");
    EXPECT_EQ(env.Left("raw").size(), 2u);
  }
}

// A file is deleted when, and only when, the cloud answered 2xx.
TEST(Uploader, DeletesOnlyAfterAcceptance) {
  const struct {
    const char* name;
    Reply reply;
    bool deleted;
    std::string error;  // what lastError starts with after the cycle
  } cases[] = {
      {"200", Reply::Status("HTTP/1.1 200 OK"), true, ""},
      {"201 with a body", Reply::Status("HTTP/1.1 201 Created", R"({"id":"b-1"})"), true, ""},
      {"204", Reply::Status("HTTP/1.1 204 No Content"), true, ""},
      {"2xx with a runaway body", Reply::Status("HTTP/1.1 200 OK", std::string(8 << 20, 'x')), true, ""},
      {"301", Reply::Status("HTTP/1.1 301 Moved Permanently"), false, "cloud 301 Moved Permanently: "},
      {"401", Reply::Status("HTTP/1.1 401 Unauthorized", "bad key"), false, "cloud 401 Unauthorized: bad key"},
      {"500", Reply::Status("HTTP/1.1 500 Internal Server Error"), false, "cloud 500 Internal Server Error: "},
      {"connection reset", Reply::Reset(), false, "<transport>"},
  };
  for (const bool raw : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(raw ? "raw: " : "batch: ") + c.name);
      Env env([&](const Received&) { return c.reply; });
      auto& up = env.Make();
      const std::string method = raw ? "PUT" : "POST";
      if (raw) {
        env.Raw("s__1.f1cap", kMagic);
      } else {
        env.Batch("s__1.json", "{}");
        env.Raw("s__1.f1cap", kMagic);  // a failed batch keeps the raw phase from running
      }
      env.Cycle();
      const auto reqs = env.server.Requests();
      ASSERT_GE(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, method);
      const auto& left = env.Left(raw ? "raw" : "batches");
      EXPECT_EQ(left.empty(), c.deleted);
      if (c.error == "<transport>") {
        EXPECT_EQ(up.LastError().rfind(method + " " + env.server.URL() + "/v3/ingest/", 0), 0u) << up.LastError();
      } else {
        EXPECT_EQ(up.LastError(), c.error);
      }
      if (!raw && !c.deleted) {
        EXPECT_EQ(reqs.size(), 1u) << "the raw phase ran after a failed batch";
      }
    }
  }
}

// A cloud (or a proxy) that answers 200 as soon as the headers are in, without
// reading the body, has not taken the capture: it stays, the request counts as
// failed and none of its bytes as uploaded. Once the cloud reads again, the
// same capture goes whole.
TEST(Uploader, A2xxBeforeTheWholeBodyWasSentIsNoAcceptance) {
  // Far more than loopback's socket buffers take in unread.
  const std::string capture = kMagic + randomBytes(21'000'000, 5);
  const struct {
    const char* name;
    bool hold;
    const char* error;  // lastError; empty: a transport error may come first
  } cases[] = {
      {"answers, then holds the connection unread", true, "cloud 200 OK before the whole body was sent"},
      // The reset that the unread bytes cause may overtake the reply.
      {"answers, then closes", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.server.SetHeadHandler([&](const Received&) { return EarlyReply{"HTTP/1.1 200 OK", c.hold}; });
    auto& up = env.Make(1000ms);  // a held connection goes silent: ended after this
    env.Raw("s__1.f1cap", capture);
    const int64_t waiting = env.spool->Waiting().RawBytes;
    env.Cycle();
    ASSERT_TRUE(env.server.WaitForRequests(1));
    EXPECT_EQ(env.Left("raw"), std::vector<std::string>{"s__1.f1cap"});
    EXPECT_EQ(up.Stats().Accepted[1].load(), 0u);
    EXPECT_EQ(up.Stats().Failed[1].load(), 1u);
    EXPECT_EQ(up.Stats().BytesUploaded.load(), 0u);
    EXPECT_EQ(up.Stats().LastSuccessUnixMilli.load(), 0);
    EXPECT_EQ(env.spool->Waiting().RawBytes, waiting) << "taken off the bytes waiting";
    if (*c.error != '\0') {
      EXPECT_EQ(up.LastError(), c.error);
    } else {
      EXPECT_NE(up.LastError(), "");
    }

    env.server.SetHeadHandler({});
    env.Cycle();
    EXPECT_EQ(up.LastError(), "");
    EXPECT_TRUE(env.Left("raw").empty());
    const auto reqs = env.server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[1].body == capture) << reqs[1].body.size() << " bytes arrived";
    EXPECT_EQ(up.Stats().BytesUploaded.load(), capture.size());
  }
}

// A file the cloud keeps refusing for what it holds is moved aside after a few
// refusals in a row, and the files behind it go in the same cycle; a refusal
// that is not about the file never moves it, however often it comes.
TEST(Uploader, AFileRefusedForWhatItHoldsIsSetAsideAndTheFilesBehindItGo) {
  const struct {
    const char* statusLine;
    bool setAside;
  } statuses[] = {
      {"HTTP/1.1 400 Bad Request", true},
      {"HTTP/1.1 413 Content Too Large", true},
      {"HTTP/1.1 415 Unsupported Media Type", true},
      {"HTTP/1.1 422 Unprocessable Content", true},
      {"HTTP/1.1 401 Unauthorized", false},
      {"HTTP/1.1 403 Forbidden", false},
      {"HTTP/1.1 500 Internal Server Error", false},
      {"HTTP/1.1 503 Service Unavailable", false},
  };
  for (const bool raw : {false, true}) {
    for (const auto& c : statuses) {
      SCOPED_TRACE(std::string(raw ? "raw: " : "batch: ") + c.statusLine);
      const std::string sub = raw ? "raw" : "batches";
      const std::string ext = raw ? ".f1cap" : ".json";
      const std::string bad = kMagic + "refused\nfor good";
      Env env([&](const Received& r) { return r.body == bad ? Reply::Status(c.statusLine, "no\r\nthanks") : Reply{}; });
      env.Put(sub, "s__1" + ext, bad);
      env.Put(sub, "s__2" + ext, kMagic + "second");
      env.Put(sub, "s__3" + ext, kMagic + "third");
      env.ReopenSpool();  // its tally of waiting bytes takes them in
      auto& up = env.Make();
      const size_t kind = raw ? 1 : 0;
      const auto waitingBytes = [&] { return raw ? env.spool->Waiting().RawBytes : env.spool->Waiting().BatchBytes; };
      ASSERT_EQ(waitingBytes(), static_cast<int64_t>(bad.size() + 2 * kMagic.size() + 11));
      const std::string refusal = "cloud " + std::string(c.statusLine).substr(9) + ": no\r\nthanks";

      for (int i = 1; i < upload::kRefusalsBeforeSetAside; ++i) {
        env.Cycle();
        EXPECT_EQ(up.LastError(), refusal) << "refusal " << i;
      }
      testing::internal::CaptureStderr();
      env.Cycle();
      const std::string log = testing::internal::GetCapturedStderr();
      const auto reqs = env.server.Requests();
      const std::string rejected = env.Dir("rejected");
      if (c.setAside) {
        EXPECT_EQ(up.LastError(), "");
        EXPECT_TRUE(env.Left(sub).empty());
        ASSERT_EQ(env.Left("rejected"), std::vector<std::string>{"s__1" + ext});
        EXPECT_EQ(base::ReadWholeFile(rejected + "/s__1" + ext).value(), bad);
        struct stat st {};
        ASSERT_EQ(::stat(rejected.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(reqs.size(), static_cast<size_t>(upload::kRefusalsBeforeSetAside) + 2);
        EXPECT_EQ(reqs[reqs.size() - 2].body, kMagic + "second");
        EXPECT_EQ(reqs[reqs.size() - 1].body, kMagic + "third");
        EXPECT_EQ(up.Stats().SetAside[kind].load(), 1u);
        EXPECT_EQ(env.spool->Counts(), (spool::SpoolCounts{0, 0}));
        EXPECT_EQ(waitingBytes(), 0);
        // One line naming the file, the refusal and where the file went.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find("set aside s__1" + ext), std::string::npos) << log;
        EXPECT_NE(log.find(rejected + "/s__1" + ext), std::string::npos) << log;
        EXPECT_NE(log.find(refusal.substr(0, refusal.find(':'))), std::string::npos) << log;
      } else {
        EXPECT_EQ(up.LastError(), refusal);
        for (int i = 0; i < 2; ++i) env.Cycle();  // never, however often
        EXPECT_EQ(env.Left(sub).size(), 3u);
        EXPECT_FALSE(fs::exists(rejected));
        for (const auto& r : env.server.Requests()) EXPECT_EQ(r.body, bad);
        EXPECT_EQ(up.Stats().SetAside[kind].load(), 0u);
        EXPECT_EQ(env.spool->Counts(), (raw ? spool::SpoolCounts{0, 3} : spool::SpoolCounts{3, 0}));
        EXPECT_EQ(waitingBytes(), static_cast<int64_t>(bad.size() + 2 * kMagic.size() + 11));
        EXPECT_EQ(log, "");
      }
      EXPECT_EQ(up.Stats().SetAside[1 - kind].load(), 0u);
      EXPECT_EQ(up.Stats().Failed[kind].load(),
                static_cast<uint64_t>(env.server.Requests().size() - (c.setAside ? 2 : 0)));
    }
  }
}

// Only refusals in a row count: any other outcome in between starts the count
// afresh, and a file is never set aside for refusals of other files.
TEST(Uploader, OnlyRefusalsOfTheSameFileInARowSetItAside) {
  // The statuses of the requests in turn.
  const std::vector<std::string> script = {"422", "422", "503", "422", "422", "422", "400", "400", "400"};
  std::atomic<size_t> at{0};
  Env env([&](const Received&) { return Reply::Status("HTTP/1.1 " + script.at(at++) + " Whatever"); });
  auto& up = env.Make();
  env.Batch("s__1.json", "{}");
  for (int i = 1; i <= 5; ++i) {
    env.Cycle();
    ASSERT_EQ(env.Left("batches").size(), 1u) << "set aside after request " << i;
  }
  env.Cycle();
  EXPECT_TRUE(env.Left("batches").empty());
  EXPECT_EQ(env.Left("rejected"), std::vector<std::string>{"s__1.json"});

  // Two refusals of one file, then one of the next: neither goes.
  env.Batch("s__2.json", "{}");
  env.Cycle();
  env.Cycle();
  fs::rename(env.Dir("batches") + "/s__2.json", env.Dir("batches") + "/s__3.json");  // taken away by hand
  env.Cycle();
  EXPECT_EQ(env.Left("batches"), std::vector<std::string>{"s__3.json"});
  EXPECT_EQ(up.Stats().SetAside[0].load(), 1u);
}

// Nothing is lost on the way aside: a name already taken in rejected/ is kept
// and the newcomer gets the next free one; a move that fails leaves the file
// waiting, uncounted, and it is moved once the way is clear.
TEST(Uploader, SettingAsideNeverReplacesAFileAndAFailedMoveKeepsItWaiting) {
  Env env([](const Received&) { return Reply::Status("HTTP/1.1 422 Unprocessable Content"); });
  auto& up = env.Make();
  fs::create_directory(env.Dir("rejected"));
  env.Put("rejected", "s__1.json", "set aside before");
  env.Put("rejected", "s__1.json.1", "and once more");
  env.Batch("s__1.json", "{\"now\":1}");
  for (int i = 0; i < upload::kRefusalsBeforeSetAside; ++i) env.Cycle();
  EXPECT_EQ(up.LastError(), "");
  EXPECT_EQ(env.Left("rejected"), (std::vector<std::string>{"s__1.json", "s__1.json.1", "s__1.json.2"}));
  EXPECT_EQ(base::ReadWholeFile(env.Dir("rejected") + "/s__1.json").value(), "set aside before");
  EXPECT_EQ(base::ReadWholeFile(env.Dir("rejected") + "/s__1.json.2").value(), "{\"now\":1}");

  fs::remove_all(env.Dir("rejected"));
  env.Put("", "rejected", "a file where the directory goes");
  env.Batch("s__2.json", "{}");
  for (int i = 0; i < upload::kRefusalsBeforeSetAside + 1; ++i) env.Cycle();
  EXPECT_EQ(env.Left("batches"), std::vector<std::string>{"s__2.json"});
  EXPECT_TRUE(up.LastError().starts_with("rename " + env.Dir("batches") + "/s__2.json " + env.Dir("rejected")))
      << up.LastError();
  EXPECT_EQ(up.Stats().SetAside[0].load(), 1u);

  fs::remove(env.Dir("rejected"));
  env.Cycle();
  EXPECT_TRUE(env.Left("batches").empty());
  EXPECT_EQ(env.Left("rejected"), std::vector<std::string>{"s__2.json"});
  EXPECT_EQ(up.Stats().SetAside[0].load(), 2u);
  EXPECT_EQ(up.LastError(), "");
}

TEST(Uploader, RefusalTextHoldsStatusReasonAndTheTrimmedStartOfTheBody) {
  const std::string x1022(1022, 'x');
  const struct {
    const char* name;
    std::string statusLine;
    std::string body;
    std::string text;
  } cases[] = {
      {"reason and body", "HTTP/1.1 503 Service Unavailable", "  down for maintenance \r\n",
       "cloud 503 Service Unavailable: down for maintenance"},
      {"the reason as the server sent it", "HTTP/1.1 503 Slow Down", "later", "cloud 503 Slow Down: later"},
      {"no reason sent: the standard one", "HTTP/1.1 413 ", "too big", "cloud 413 Content Too Large: too big"},
      {"no reason and no standard one", "HTTP/1.1 599 ", "odd", "cloud 599: odd"},
      {"a body of white space", "HTTP/1.1 404 Not Found", " \r\n\t ", "cloud 404 Not Found: "},
      {"5000 bytes cut to 1024, then trimmed", "HTTP/1.1 400 Bad Request", " " + x1022 + "y" + std::string(3977, 'z'),
       "cloud 400 Bad Request: " + x1022 + "y"},
      {"cut inside trailing white space", "HTTP/1.1 400 Bad Request", x1022 + "  " + "tail",
       "cloud 400 Bad Request: " + x1022},
      {"a body that repeats the key", "HTTP/1.1 403 Forbidden", "unknown key " + kKey,
       "cloud 403 Forbidden: unknown key [redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env([&](const Received&) { return Reply::Status(c.statusLine, c.body); });
    auto& up = env.Make();
    env.Batch("s__1.json", "{}");
    env.Cycle();
    EXPECT_EQ(up.LastError(), c.text);
    EXPECT_EQ(env.Left("batches").size(), 1u);
  }
}

TEST(Uploader, FileOperationFailuresEndTheCycleAndTheFileIsSentAgainLater) {
  Env env;
  auto& up = env.Make();
  const std::string path = env.Batch("s__1.json", "{\"n\":1}");
  env.Raw("s__1.f1cap", kMagic);

  env.ops.onOpen = [&](const std::string& p) { return p == path ? EACCES : 0; };
  env.Cycle();
  EXPECT_EQ(up.LastError(), "open " + path + ": Permission denied");
  EXPECT_EQ(env.server.Connections(), 0);

  env.ops.onOpen = nullptr;
  int unlinks = 0;
  env.ops.onUnlink = [&](const std::string&) { return ++unlinks == 1 ? EACCES : 0; };
  env.Cycle();  // accepted, but cannot be deleted
  EXPECT_EQ(up.LastError(), "remove " + path + ": Permission denied");
  EXPECT_EQ(env.server.Requests().size(), 1u) << "the raw phase ran after a failed deletion";
  EXPECT_EQ(env.Left("batches").size(), 1u);

  env.Cycle();  // the same file again, then the capture
  const auto reqs = env.server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].body, "{\"n\":1}");
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_TRUE(env.Left("batches").empty());
  EXPECT_TRUE(env.Left("raw").empty());
  EXPECT_EQ(up.LastError(), "");
}

// Only regular files under the final names are spool files; a name that went
// away between listing and opening is not a failure.
TEST(Uploader, SkipsWhatIsNotASpoolFileAndFilesThatVanished) {
  Env env;
  auto& up = env.Make();
  fs::create_directory(env.Dir("batches") + "/0__1.json");
  const std::string secret = env.tmp / "secret.txt";
  env.Put("..", "secret.txt", "not for the cloud");
  fs::create_symlink(secret, env.Dir("batches") + "/1__1.json");
  ASSERT_EQ(::mkfifo((env.Dir("raw") + "/0__1.f1cap").c_str(), 0600), 0);
  const std::string gone = env.Batch("2__1.json", "gone");
  env.Batch("3__1.json", "sent");
  env.ops.onOpen = [&](const std::string& p) {
    if (p == gone) ::unlink(gone.c_str());  // removed after the listing, just before the open
    return 0;
  };
  env.Raw("1__1.f1cap", kMagic);
  env.Cycle();
  const auto reqs = env.server.Requests();
  ASSERT_EQ(reqs.size(), 2u) << up.LastError();
  EXPECT_EQ(reqs[0].body, "sent");
  EXPECT_EQ(reqs[1].target, "/v3/ingest/raw/1__1.f1cap");
  EXPECT_EQ(up.LastError(), "");
  EXPECT_EQ(env.Left("batches"), (std::vector<std::string>{"0__1.json", "1__1.json"}));
  EXPECT_TRUE(fs::exists(secret));
}

// Whatever sits under a spool file's name without being a regular file (a
// directory, a link, a FIFO) neither waits nor goes: a count that took it in
// would never come down, however long the uploader ran.
TEST(Uploader, WhatIsNotARegularFileIsNeitherCountedNorSent) {
  for (const bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "counts from events" : "counts by listing");
    Env env;
    const std::string batches = env.Dir("batches");
    const std::string raw = env.Dir("raw");
    // Some there before the spool opens (its first count and tally of bytes) ...
    env.spool.reset();
    fs::create_directory(batches + "/x.json");
    fs::create_directory(raw + "/x__1.f1cap");
    env.Put("..", "elsewhere.json", "not for the cloud");
    fs::create_symlink(env.tmp / "elsewhere.json", batches + "/l__1.json");
    spool::SpoolOptions options;
    options.WatchCounts = watch;
    auto sp = spool::NewSpool(env.tmp / "spool", 15, options);
    ASSERT_TRUE(sp) << sp.error().text;
    env.spool = std::move(*sp);
    EXPECT_EQ(env.spool->Counts(), (spool::SpoolCounts{0, 0}));
    EXPECT_EQ(env.spool->Waiting().BatchBytes, 0);
    // ... and some made while it runs, beside real spool files.
    env.Batch("s__1.json", "{}");
    env.Raw("s__1.f1cap", kMagic);
    fs::create_directory(batches + "/y.json");
    ASSERT_EQ(::mkfifo((raw + "/f__1.f1cap").c_str(), 0600), 0);
    EXPECT_EQ(env.spool->Counts(), (spool::SpoolCounts{1, 1}));
    // A lookalike that goes is not a waiting file that went.
    fs::remove(raw + "/f__1.f1cap");
    fs::remove(batches + "/l__1.json");
    EXPECT_EQ(env.spool->Counts(), (spool::SpoolCounts{1, 1}));

    auto& up = env.Make();
    env.Cycle();
    EXPECT_EQ(up.LastError(), "");
    const auto reqs = env.server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/v3/ingest/batches");
    EXPECT_EQ(reqs[1].target, "/v3/ingest/raw/s__1.f1cap");
    EXPECT_EQ(env.spool->Counts(), (spool::SpoolCounts{0, 0})) << "nothing is left waiting";
    EXPECT_EQ(env.Left("batches"), (std::vector<std::string>{"x.json", "y.json"}));
    EXPECT_EQ(env.Left("raw"), std::vector<std::string>{"x__1.f1cap"});
  }
}

// A spool directory that is missing holds nothing to send; one that cannot be
// read is a failure to report, not an empty spool.
TEST(Uploader, UnreadableSpoolDirectoryIsReportedAndAMissingOneHoldsNothing) {
  Env env;
  auto& up = env.Make();
  env.Batch("s__1.json", "{}");
  fs::remove_all(env.Dir("raw"));
  up.setError(base::Error{"old"});
  env.Cycle();
  EXPECT_EQ(up.LastError(), "");
  EXPECT_EQ(env.server.Requests().size(), 1u);

  fs::remove_all(env.Dir("batches"));
  env.Put("", "batches", "a file where the directory was");
  env.Cycle();
  EXPECT_EQ(up.LastError(), "open " + env.Dir("batches") + ": Not a directory");
}

TEST(Uploader, UnusableCloudURLIsRecordedAndTheFileStays) {
  const struct {
    const char* url;
    const char* text;  // the end of lastError
  } cases[] = {
      {"cloud.example.com", ""},
      {"ftp://127.0.0.1:9", "unsupported protocol scheme \"ftp\""},
      {"http://exa mple.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Env env;
    env.Configure(c.url, kKey);
    auto& up = env.Make();
    env.Batch("s__1.json", "{}");
    env.Cycle();
    const std::string err = up.LastError();
    EXPECT_EQ(err.rfind(std::string("POST ") + c.url + "/v3/ingest/batches: ", 0), 0u) << err;
    EXPECT_TRUE(err.ends_with(c.text)) << err;
    EXPECT_EQ(env.Left("batches").size(), 1u);
  }
}

// The key goes into the Authorization header and nowhere else.
TEST(Uploader, ApiKeyNeverAppearsInAnErrorText) {
  const struct {
    const char* name;
    std::string key;
    Reply reply;
  } cases[] = {
      {"a key with a line break", "abc\r\nX-Injected: 1", Reply{}},
      {"a refusal that quotes the header", kKey, Reply::Status("HTTP/1.1 401 Unauthorized", "Bearer " + kKey)},
      {"a reset", kKey, Reply::Reset()},
      {"a key across the cut of the body", kKey,
       Reply::Status("HTTP/1.1 403 Forbidden", std::string(1024 - kKey.size() / 2, 'x') + kKey)},
      {"a key in the reason phrase", kKey, Reply::Status("HTTP/1.1 403 Bad " + kKey, "no")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env([&](const Received&) { return c.reply; });
    env.Configure(env.server.URL(), c.key);
    auto& up = env.Make();
    env.Batch("s__1.json", "{}");
    env.Cycle();
    const std::string err = up.LastError();
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(err.find(c.key), std::string::npos) << err;
    EXPECT_EQ(err.find(c.key.substr(0, c.key.size() / 2 + 1)), std::string::npos) << "not even a part: " << err;
    EXPECT_EQ(err.find("X-Injected"), std::string::npos) << err;
    EXPECT_EQ(env.Left("batches").size(), 1u);
    for (const auto& r : env.server.Requests()) EXPECT_FALSE(r.Header("X-Injected").has_value());
  }
}

}  // namespace
}  // namespace rozi::uploadtest
