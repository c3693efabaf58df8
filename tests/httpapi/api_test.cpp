// The local HTTP API through real requests against an in-process server on a
// free port: every route, the configuration change rules, the security headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "httpapi/routes.hpp"
#include "live/hub.hpp"
#include "live/sampler.hpp"
#include "spool/spool.hpp"
#include "support/config_change.hpp"
#include "support/faulty_ops.hpp"
#include "support/http.hpp"
#include "support/json_text.hpp"
#include "support/live_parts.hpp"
#include "support/process.hpp"
#include "support/state_document.hpp"
#include "support/tcp_client.hpp"
#include "upload/uploader.hpp"

namespace rozi::httpapi {
namespace {

using namespace std::chrono_literals;
using testsupport::Header;

// Failures are recorded without stopping the test, and `what` names the case, so a loop over many
// requests still reports each bad reply. It is applied to error replies too: the 403s, 404s and
// parse errors must carry the same headers as a 200.
void expectSecurityHeaders(const testsupport::RawReply& r, const std::string& what) {
  EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(Header(r, "X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(Header(r, "Content-Security-Policy"),
            "default-src 'self'; style-src 'self'; script-src 'self'; connect-src 'self'")
      << what;
}

// Builds the raw bytes of one save. `extraHeaders` takes the place of the default Host line
// instead of adding to it, so a caller that passes its own must include a Host and end each line
// with CRLF. Content-Length is the byte count of `body`, so text placed after the JSON value still
// reaches the server.
std::string post(const std::string& body, const std::string& extraHeaders = "Host: 127.0.0.1\r\n") {
  return "POST /api/config HTTP/1.1\r\n" + extraHeaders +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Runs a real server on its own thread over the parts that LiveParts builds. Each test starts with
// a fresh server on tmp/edge.json; a test that needs another configuration path, file content or
// file operations calls stop() and then start() again.
class ApiTest : public testing::Test, protected testsupport::LiveParts {
 protected:
  void SetUp() override { start(tmp / "edge.json"); }
  void TearDown() override { stop(); }

  // Builds the parts first, because the routes are made from sources(). A failed ASSERT here
  // leaves only start(), not the calling test. What start() reads, such as keepAlive_, has to be
  // set before the call.
  void start(const std::string& configPath, base::FileOps& configOps = base::SystemFileOps()) {
    ASSERT_EQ(makeParts(configPath, {}, configOps), "");
    RouteOptions opts;
    opts.keepAlive = keepAlive_;
    auto handler = routes(sources(), opts);
    // The seam for the peer address: what the server recorded is replaced
    // before the routes see the request.
    server_ = std::make_unique<Server>(
        [this, handler](const Request& req, Response& res) {
          // The observer runs first and gets the request as the server recorded it, before any
          // peer override is applied.
          if (onRequest_) onRequest_(req);
          if (!peerOverride_) return handler(req, res);
          Request copy = req;
          copy.peerHost = *peerOverride_;
          handler(copy, res);
        },
        5s, SetSecurityHeaders);
    // Port 0 lets the system pick a free port, so the real number can be read only after Listen
    // has succeeded. Requests in the tests go to port_, which changes with each start().
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    port_ = server_->Port();
    // Serve occupies its thread until stop() shuts the server down, so it cannot run on the test's
    // own thread.
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // The order matters: Shutdown lets Serve return, join waits for that, and only then is the
  // server destroyed, so the thread is not left using a dead object. With no server it does
  // nothing, which makes a repeated call harmless.
  void stop() {
    if (!server_) return;
    server_->Shutdown(1s);
    thread_.join();
    server_.reset();
  }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
  // Without a value the recorded peer is used. An empty string is a value: it replaces the peer
  // with an empty one, which ConfigurationChangeNeedsALoopbackPeer relies on.
  std::optional<std::string> peerOverride_;
  // Sees every request before the routes, on the server's thread.
  std::function<void(const Request&)> onRequest_;
  // Copied into the route options by start(), so a new value takes effect only at the next
  // start().
  std::chrono::milliseconds keepAlive_ = kKeepAlivePeriod;
};

// Compares the whole body, final newline included, so even a change in key order or spacing fails.
TEST_F(ApiTest, HealthIsExact) {
  const auto r = testsupport::HttpGet(port_, "/api/health");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"version\":\"3.0.0\"}\n");
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  expectSecurityHeaders(r, "health");
}

TEST_F(ApiTest, StateDocumentBeforeAndAfterSamples) {
  auto r = testsupport::HttpGet(port_, "/api/state");
  ASSERT_EQ(r.status, 200);
  // rfind with position 0 can match only at the start, so this is a prefix test. Before the first
  // sample the history is null, not an empty array.
  EXPECT_EQ(r.body.rfind(R"({"cloud":{"configured":false,"lastError":"","url":""},"history":null,)"
                         R"("spool":{"batches":0,"raw":0},"state":{"connected":false,)",
                         0),
            0u)
      << r.body;
  EXPECT_NE(r.body.find(R"("trackId":-1,)"), std::string::npos);
  // The expected ending is 21 characters long, counting the newline, so this pins the version as
  // the last key and the newline as the last byte.
  EXPECT_EQ(r.body.substr(r.body.size() - 21), "},\"version\":\"3.0.0\"}\n");

  live::Sampler sampler = this->sampler();
  // Two ticks 100 ms apart. The first falls on a whole second and is written without a fraction;
  // the second is written as .1, with no trailing zeros. No packet time is set, so the samples
  // read as not connected.
  sampler.SampleTick(base::TimePoint{base::WallTime::FromUnixNanos(1'784'000'000'000'000'000), base::MonoTime{}});
  sampler.SampleTick(base::TimePoint{base::WallTime::FromUnixNanos(1'784'000'000'100'000'000), base::MonoTime{}});
  // Three files, but the expected counts are one batch and one raw capture: the name ending in
  // .f1cap.open is not counted.
  std::ofstream(tmp / "spool/batches/a__1.json") << "{}";
  std::ofstream(tmp / "spool/raw/a__1.f1cap") << "x";
  std::ofstream(tmp / "spool/raw/a__2.f1cap.open") << "x";
  r = testsupport::HttpGet(port_, "/api/state");
  EXPECT_NE(r.body.find(R"("history":[{"capturedAt":"2026-07-14T03:33:20Z","connected":false,)"), std::string::npos)
      << r.body.substr(0, 200);
  EXPECT_NE(r.body.find(R"({"capturedAt":"2026-07-14T03:33:20.1Z",)"), std::string::npos);
  EXPECT_NE(r.body.find(R"("spool":{"batches":1,"raw":1},)"), std::string::npos);
}

// Each sample is encoded once, when it is taken; the state document and the
// batch files join those texts. They must be exactly what encoding each
// sample gives, for the values whose encoding is the hardest to get right.
TEST_F(ApiTest, HistoryAndBatchesHoldEachSamplesOwnEncoding) {
  // `set` is a plain function pointer, so the lambdas in the table cannot capture anything; each
  // puts its odd values into a state that already holds the common fields.
  struct Case {
    const char* name;
    void (*set)(telemetry::LiveState&);
    const char* shows;  // what the odd value looks like in the text
  };
  const Case cases[] = {
      {"negative zero", [](telemetry::LiveState& s) { s.SessionTime = -0.0; }, R"("sessionTime":-0,)"},
      {"1e21 and a tiny fraction",
       [](telemetry::LiveState& s) {
         s.LapDistance = 1e21;
         // This value is not in `shows`; it is covered by the later comparison of the whole
         // encoded samples.
         s.Steer = 1e-7;
       },
       R"("lapDistance":1e+21,)"},
      {"HTML and line separators", [](telemetry::LiveState& s) { s.TrackName = "<b>Spa</b> & \u2028Monza"; },
       R"("trackName":"\u003cb\u003eSpa\u003c/b\u003e \u0026 \u2028Monza",)"},
      {"invalid UTF-8 in the session",
       [](telemetry::LiveState& s) {
         // Neither byte can be part of valid UTF-8 here, and each is replaced on its own: two bad
         // bytes give two U+FFFD, not one for the run.
         s.SessionType = "Race\xff\xc0";
         // These three bytes would encode a surrogate, U+D800, which UTF-8 does not allow even
         // though the byte pattern looks like a three-byte character.
         s.LastError = "bad \xed\xa0\x80 byte";
       },
       R"("sessionType":"Race\ufffd\ufffd",)"},
  };
  live::Sampler sampler = this->sampler();
  const int64_t t0 = 1'784'000'000'000'000'000;
  uint32_t frame = 1;
  std::vector<telemetry::Sample> taken;  // what each tick should have sampled
  for (const auto& c : cases) {
    // Frames start at 1, so the first sample is at t0 + 100 ms. The product is computed in 32
    // bits; four cases reach 400'000'000, which fits.
    const auto at = base::WallTime::FromUnixNanos(t0 + frame * 100'000'000);
    telemetry::Sample& want = taken.emplace_back();
    want.CapturedAt = at;
    want.State = telemetry::LiveState{};
    want.State.LastPacketAt = at;  // live, so the sample is batched too
    want.State.SessionUID = "77\xfe-1";
    want.State.FrameID = frame++;
    c.set(want.State);
    // frame was already advanced above, so frame - 1 is this sample's own number. In the first
    // pass frame is 2 and mono is t0 + 100 ms, the same offset as the wall time `at`.
    const base::MonoTime mono = base::MonoTime(std::chrono::nanoseconds(t0)) + (frame - 1) * 100ms;
    // The last datagram gets the same monotonic time as the tick that follows, so the sampler sees
    // a source that has just sent something and treats it as live.
    live_->Edit([&](telemetry::LiveState& state, base::MonoTime& lastDatagramAt) {
      state = want.State;
      lastDatagramAt = mono;
    });
    // Set only after the state was handed over: the live state goes in with Connected still false,
    // and the sampler has to turn it on in the sample it takes.
    want.State.Connected = true;
    sampler.SampleTick(base::TimePoint{at, mono});
  }
  sampler.FlushTick();
  // The batch is written on the writer's thread: the state document counts
  // it once it is there.
  std::vector<std::string> files;
  // Each poll clears the list before reading the directory again, so a file seen in two polls is
  // not counted twice.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    files.clear();
    for (const auto& e : std::filesystem::directory_iterator(tmp / "spool/batches")) {
      if (e.path().extension() == ".json") files.push_back(e.path());  // not a file being written
    }
    return !files.empty();
  })) << "the batch writer wrote no batch";
  ASSERT_EQ(files.size(), 1u);

  std::string joined;
  {
    // The history must hold one entry for each case before the texts are compared; otherwise a
    // missing or extra sample would show up only as a long text mismatch.
    ASSERT_EQ(live_->Read([](const telemetry::LiveState&, const live::History& h) { return h.size(); }),
              std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      auto want = testsupport::EncodeSample(taken[i]);
      ASSERT_TRUE(want.ok()) << cases[i].name;
      EXPECT_NE(want->find(cases[i].shows), std::string::npos) << cases[i].name << ": " << *want;
      // A comma goes before each sample but the first, which gives the inside of a JSON array. The
      // same string is then looked for in the state document and at the end of the batch file.
      joined += (i ? "," : "") + *want;
    }
  }
  const auto r = testsupport::HttpGet(port_, "/api/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"(,"history":[)" + joined + R"(],"spool":)"), std::string::npos) << r.body.substr(0, 300);
  // The reply is sent in parts; whole, it is the document as written in one go.
  std::string whole;
  // The snapshot is taken again here, after the reply. It can equal the reply only because no
  // tick, flush or save happens in between. The newline is added by hand, as the writer's text
  // ends with the closing brace.
  base::JsonWriter w(whole);
  testsupport::WriteSnapshot(w, snapshot(sources()));
  ASSERT_FALSE(w.failed());
  EXPECT_EQ(r.body, whole + "\n");

  std::ifstream in(files[0], std::ios::binary);
  const std::string batch((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string tail = R"(,"samples":[)" + joined + "]}";
  // Guards the subtraction below: sizes are unsigned, so a batch shorter than the tail would wrap
  // to a huge offset and substr would throw.
  ASSERT_GE(batch.size(), tail.size());
  EXPECT_EQ(batch.substr(batch.size() - tail.size()), tail) << batch.substr(0, 300);
}

// The configuration is changed through the store while the server runs, so this also shows that
// the state document follows the current settings without a restart. Each case sets both fields,
// so nothing carries over from the one before.
TEST_F(ApiTest, CloudIsConfiguredOnlyWithUrlAndKey) {
  struct Case {
    const char* name;
    std::string url;
    std::string key;
    bool want;
  };
  const Case cases[] = {{"neither", "", "", false},
                        {"url only", "https://c.example.com", "", false},
                        {"key only", "", "k", false},
                        {"both", "https://c.example.com", "k", true}};
  for (const auto& c : cases) {
    config::Config cfg = store_->Get();
    cfg.CloudURL = c.url;
    cfg.APIKey = c.key;
    ASSERT_TRUE(store_->Update(testsupport::ReplaceWith(cfg)).ok());
    const auto r = testsupport::HttpGet(port_, "/api/state");
    const std::string want = std::string(R"({"cloud":{"configured":)") + (c.want ? "true" : "false") +
                             R"(,"lastError":"","url":")" + c.url + "\"}";
    EXPECT_EQ(r.body.rfind(want, 0), 0u) << c.name << ": " << r.body.substr(0, 100);
  }
}

TEST_F(ApiTest, ConfigurationReaderHidesTheKey) {
  config::Config cfg = store_->Get();
  cfg.APIKey = "secret-key";
  cfg.CloudURL = "https://c.example.com";
  ASSERT_TRUE(store_->Update(testsupport::ReplaceWith(cfg)).ok());
  const auto r = testsupport::HttpGet(port_, "/api/config");
  ASSERT_EQ(r.status, 200);
  // The key's text must not occur anywhere in the reply. The field itself stays, as an empty
  // string, which the next check requires.
  EXPECT_EQ(r.body.find("secret-key"), std::string::npos);
  EXPECT_NE(r.body.find(R"("cloudUrl":"https://c.example.com","apiKey":"","deviceName":)"), std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.rfind(R"({"udpAddress":":20778","httpAddress":"127.0.0.1:30726",)", 0), 0u) << r.body;
  // The raw string runs on past the brace to include a line break, so the object must be followed
  // by a newline.
  EXPECT_NE(r.body.find(R"("sampleIntervalMs":100,"uploadIntervalMs":1000,"captureSeconds":15}
)"),
            std::string::npos);
}

// The cases run in order against one server, and later ones check what earlier ones stored: k1
// comes from the first, and rig4 must survive the refused saves after it. Moving or removing a
// case can break others.
TEST_F(ApiTest, ConfigurationChange) {
  struct Case {
    const char* name;
    std::string request;
    int wantStatus;
    std::string wantBody;
    // Runs on the store's configuration after the reply. Null means that the reply alone is
    // checked.
    std::function<void(const config::Config&)> check;
  };
  const std::string big = R"({"deviceName":")" + std::string(40000, 'x') + R"("})";
  // A value that ends exactly at byte 32768 of the body, and one a byte later.
  const auto nameOfSize = [](size_t total) {
    // The object around the name takes 17 bytes, so for a total of 32768 the name is 32751
    // characters long.
    return std::string(total - std::string(R"({"deviceName":""})").size(), 'n');
  };
  const std::string atLimit = nameOfSize(kConfigBodyLimit);
  const std::string pastLimit = nameOfSize(kConfigBodyLimit + 1);
  // The same reply is expected from each accepted save, even one that changes nothing, such as an
  // empty object.
  const std::string okBody = "{\"ok\":true,\"restartRequired\":true}\n";
  const std::string invalid = "{\"error\":\"invalid JSON\"}\n";
  const std::string forbidden = "{\"error\":\"setup is only available from localhost\"}\n";
  const Case cases[] = {
      {"merge of the five keys",
       post(R"({"udpAddress":":1","httpAddress":"127.0.0.1:2","cloudUrl":"https://c.example.com/","apiKey":"k1",)"
            R"("deviceName":"rig","spoolDir":"/elsewhere","sampleIntervalMs":500,"captureSeconds":60})"),
       200, okBody,
       [](const config::Config& c) {
         EXPECT_EQ(c.UDPAddress, ":1");
         EXPECT_EQ(c.HTTPAddress, "127.0.0.1:2");
         // The request had a slash at the end of the URL; it is dropped before the value is
         // stored.
         EXPECT_EQ(c.CloudURL, "https://c.example.com");
         EXPECT_EQ(c.APIKey, "k1");
         EXPECT_EQ(c.DeviceName, "rig");
         // This and the next two were in the request but are not among the five keys, so the
         // stored values stay. Such keys are still type-checked: a later case sends a number as
         // spoolDir and gets 400.
         EXPECT_NE(c.SpoolDir, "/elsewhere");
         EXPECT_EQ(c.SampleIntervalMS, 100);
         EXPECT_EQ(c.CaptureSeconds, 15);
       }},
      {"empty api key keeps the stored one", post(R"({"apiKey":"","deviceName":"rig2"})"), 200, okBody,
       [](const config::Config& c) {
         // Empty means unchanged. The configuration reader shows the key as an empty string, so
         // sending back what it returned does not erase the stored key.
         EXPECT_EQ(c.APIKey, "k1");
         EXPECT_EQ(c.DeviceName, "rig2");
       }},
      {"keys in other case", post(R"({"DEVICENAME":"rig3"})"), 200, okBody,
       [](const config::Config& c) { EXPECT_EQ(c.DeviceName, "rig3"); }},
      {"null body", post("null"), 200, okBody, [](const config::Config& c) { EXPECT_EQ(c.DeviceName, "rig3"); }},
      {"empty object", post("{}"), 200, okBody, nullptr},
      {"trailing data after the value is not read", post(R"({"deviceName":"rig4"} garbage)"), 200, okBody,
       [](const config::Config& c) { EXPECT_EQ(c.DeviceName, "rig4"); }},
      {"empty body", post(""), 400, invalid, nullptr},
      {"syntax error", post("{"), 400, invalid, nullptr},
      {"wrong type in an ignored key", post(R"({"spoolDir":5,"deviceName":"no"})"), 400, invalid,
       [](const config::Config& c) { EXPECT_EQ(c.DeviceName, "rig4"); }},
      {"interval as text", post(R"({"sampleIntervalMs":"100"})"), 400, invalid, nullptr},
      {"value past 32768 bytes", post(big), 400, invalid, nullptr},
      {"cross-site origin",
       post(R"({"deviceName":"evil"})", "Host: 127.0.0.1:30726\r\nOrigin: http://evil.example.com\r\n"), 403, forbidden,
       [](const config::Config& c) { EXPECT_EQ(c.DeviceName, "rig4"); }},
      {"rebound host name", post(R"({"deviceName":"evil"})", "Host: evil.example.com:30726\r\n"), 403, forbidden,
       nullptr},
      {"origin on another port", post("{}", "Host: 127.0.0.1:30726\r\nOrigin: http://127.0.0.1:8080\r\n"), 403,
       forbidden, nullptr},
      {"null origin", post("{}", "Host: localhost:30726\r\nOrigin: null\r\n"), 403, forbidden, nullptr},
      {"no host header", "POST /api/config HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", 403, forbidden, nullptr},
      {"dashboard's own origin", post("{}", "Host: localhost:30726\r\nOrigin: http://localhost:30726\r\n"), 200, okBody,
       nullptr},
      {"ipv6 loopback host", post("{}", "Host: [::1]:30726\r\n"), 200, okBody, nullptr},
      {"value ending at byte 32768", post(R"({"deviceName":")" + atLimit + R"("})" + " more"), 200, okBody,
       [&](const config::Config& c) { EXPECT_EQ(c.DeviceName, atLimit); }},
      {"value ending at byte 32769", post(R"({"deviceName":")" + pastLimit + R"("})"), 400, invalid,
       [&](const config::Config& c) { EXPECT_EQ(c.DeviceName, atLimit); }},
      // Form input may hold a byte that is not UTF-8: saved, as U+FFFD.
      {"invalid UTF-8 in a value", post("{\"deviceName\":\"rig\xff 5\"}"), 200, okBody,
       [](const config::Config& c) { EXPECT_EQ(c.DeviceName, "rig\xEF\xBF\xBD 5"); }},
  };
  for (const auto& c : cases) {
    const auto r = testsupport::RawHttp(port_, c.request);
    EXPECT_EQ(r.status, c.wantStatus) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.wantBody) << c.name;
    EXPECT_EQ(Header(r, "Content-Type"), "application/json") << c.name;
    expectSecurityHeaders(r, c.name);
    if (c.check) {
      SCOPED_TRACE(c.name);
      c.check(store_->Get());
    }
  }
}

// The Host that post() sends by default is acceptable, so the peer address alone decides each
// case. An IPv4 address mapped into IPv6 is judged by the IPv4 part, and a peer that is empty or
// not an address is refused.
TEST_F(ApiTest, ConfigurationChangeNeedsALoopbackPeer) {
  struct Case {
    const char* peer;
    int want;
  };
  const Case cases[] = {{"127.0.0.1", 200},     {"127.0.0.2", 200},       {"::1", 200},     {"::ffff:127.0.0.1", 200},
                        {"192.168.1.20", 403},  {"::ffff:10.0.0.1", 403}, {"fe80::1", 403}, {"", 403},
                        {"not an address", 403}};
  for (const auto& c : cases) {
    peerOverride_ = c.peer;
    const auto r = testsupport::RawHttp(port_, post(R"({"deviceName":"x"})"));
    EXPECT_EQ(r.status, c.want) << "peer " << c.peer;
  }
}

TEST_F(ApiTest, FailedSaveAnswers500WithItsText) {
  stop();
  // A regular file stands where the path needs a directory, so the configuration file cannot be
  // written. The service still starts with such a path; only the save fails.
  std::ofstream(tmp / "plain") << "x";
  start(tmp / "plain/edge.json");
  const auto r = testsupport::RawHttp(port_, post(R"({"deviceName":"x"})"));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("Not a directory"), std::string::npos) << r.body;
  EXPECT_EQ(store_->Get().DeviceName, "x") << "the new values are in force in memory";
}

// What the service would refuse at its next start is refused at the save, in
// setup's words, and nothing is saved: a dashboard save must never leave a
// box that does not start.
TEST_F(ApiTest, ASaveTheServiceCouldNotStartWithIsRefused) {
  stop();
  const std::string path = tmp / "edge.json";
  // Written before start() so that the store loads it. The forwarding target has to come from the
  // file, because forwardTo is not one of the keys a save can change.
  std::ofstream(path) << R"({"udpAddress":":41499","forwardTo":["127.0.0.1:41500"]})";
  start(path);
  const config::Config before = store_->Get();
  const std::string fileBefore = testsupport::ReadFileText(path);
  struct Case {
    const char* name;
    std::string body;
    std::string wantError;
  };
  const Case cases[] = {
      {"UDP port out of range", R"({"udpAddress":"127.0.0.1:99999"})",
       "udpAddress: listen udp 127.0.0.1:99999: invalid port \"99999\""},
      {"HTTP port with a letter", R"({"httpAddress":"localhost:41072x"})",
       "httpAddress: listen tcp localhost:41072x: invalid port \"41072x\""},
      {"HTTP address without a port", R"({"httpAddress":"127.0.0.1"})",
       "httpAddress: listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"UDP address that a forwarding target names", R"({"udpAddress":":41500","deviceName":"loop"})",
       "forwardTo: forward udp 127.0.0.1:41500: this is the collector's own UDP address (:41500); forwarding to "
       "it would loop"},
  };
  for (const auto& c : cases) {
    const auto r = testsupport::RawHttp(port_, post(c.body));
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    boost::system::error_code ec;
    // The expected texts contain quotes, which are escaped in the body, so the reply is parsed and
    // the decoded string compared.
    const auto doc = boost::json::parse(r.body, ec);
    ASSERT_FALSE(ec) << c.name << ": " << r.body;
    EXPECT_EQ(doc.at("error").as_string(), c.wantError) << c.name;
    EXPECT_EQ(testsupport::ReadFileText(path), fileBefore) << c.name << ": nothing saved";
    // A refusal covers the whole request: the last case also sends a valid deviceName, and that
    // must not be kept either.
    EXPECT_TRUE(store_->Get() == before) << c.name << ": nothing changed in memory";
  }
  // A good save still goes through after the refusals. Its port, 41501, differs from the
  // forwarding target's 41500, so it makes no loop.
  EXPECT_EQ(testsupport::RawHttp(port_, post(R"({"udpAddress":"127.0.0.1:41501"})")).status, 200);
}

// setup (or a hand edit) while the service runs, then a save from the
// dashboard: the save builds on the file as it is now, and the service
// takes up the settings that change live.
TEST_F(ApiTest, ASaveNeverRevertsANewerFile) {
  const std::string path = tmp / "edge.json";
  ASSERT_EQ(testsupport::RawHttp(port_, post(R"({"deviceName":"first"})")).status, 200);
  {
    // Changes the file without going through the store, so the store's copy in memory is now older
    // than the disk.
    config::Config edited = store_->Get();
    edited.CloudURL = "https://ingest.example.com";
    edited.APIKey = "key-from-setup";
    edited.MinFreeMB = 512;
    edited.ForwardTo = {"127.0.0.1:41502"};
    std::ofstream(path) << config::EncodeConfigFile(edited).value();
  }
  ASSERT_EQ(testsupport::RawHttp(port_, post(R"({"deviceName":"rig"})")).status, 200);
  // The file is decoded over the defaults, so a key missing from it would show its default here.
  config::Config onDisk = config::DefaultConfig();
  ASSERT_TRUE(config::DecodeConfigJSON(testsupport::ReadFileText(path), "edge.json", onDisk).ok());
  EXPECT_EQ(onDisk.DeviceName, "rig");
  EXPECT_EQ(onDisk.CloudURL, "https://ingest.example.com");
  EXPECT_EQ(onDisk.APIKey, "key-from-setup");
  EXPECT_EQ(onDisk.MinFreeMB, 512);
  EXPECT_EQ(onDisk.ForwardTo, std::vector<std::string>{"127.0.0.1:41502"});
  const config::Config live = store_->Get();
  EXPECT_EQ(live.CloudURL, "https://ingest.example.com") << "the running service uploads with setup's settings";
  EXPECT_EQ(live.APIKey, "key-from-setup");
  EXPECT_EQ(live.DeviceName, "rig");

  // A file the store cannot read is left as it is, and the save fails.
  std::ofstream(path) << "{\"deviceName\":";
  const auto r = testsupport::RawHttp(port_, post(R"({"deviceName":"lost"})"));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("edge.json"), std::string::npos) << r.body;
  EXPECT_EQ(testsupport::ReadFileText(path), "{\"deviceName\":");
  // A file that cannot be read stops the save before memory changes. That differs from
  // FailedSaveAnswers500WithItsText, where the write fails and the new values stay in force.
  EXPECT_EQ(store_->Get().DeviceName, "rig");
}

// Saves wait for each other on one worker, each flush held at a shut gate
// while the burst arrives: every one is answered 200, none refused, and the
// file ends with the last one to arrive.
TEST_F(ApiTest, ABurstOfSavesIsAnsweredInFull) {
  stop();
  testsupport::FaultyOps ops;
  std::mutex mu;
  std::vector<std::string> arrived;  // the saves' bodies in the order the server read them
  // Must be set while the server is stopped, since the server's thread reads it. It skips anything
  // but a POST, so the health request below does not count as a save. The lock is needed because
  // the test polls the list from another thread.
  onRequest_ = [&](const Request& req) {
    if (req.method != "POST") return;
    std::lock_guard lock(mu);
    arrived.push_back(req.body);
  };
  start(tmp / "edge.json", ops);
  // Shut only after start(), so that it holds the flushes of the saves and not anything done while
  // starting.
  ops.ShutFsyncGate();
  constexpr int kSaves = 24;
  // Sized in advance, so each client writes only its own element and no lock is needed; the
  // elements are read after the joins.
  std::vector<int> statuses(kSaves);
  std::vector<std::thread> clients;
  for (int i = 0; i < kSaves; ++i) {
    clients.emplace_back([&, i] {
      statuses[static_cast<size_t>(i)] =
          testsupport::RawHttp(port_, post("{\"deviceName\":\"rig-" + std::to_string(i) + "\"}")).status;
    });
  }
  // The result is kept and asserted later. An ASSERT here would leave the test with the gate shut
  // and the client threads still joinable, and destroying those ends the process.
  const bool allIn = testsupport::WaitFor([&] {
    std::lock_guard lock(mu);
    return arrived.size() == kSaves;
  });
  EXPECT_EQ(testsupport::HttpGet(port_, "/api/health").status, 200) << "other requests go on meanwhile";
  // Has to come before the joins: the clients wait for replies that are held back by the gate.
  ops.OpenFsyncGate();
  for (auto& t : clients) t.join();
  ASSERT_TRUE(allIn);
  for (int i = 0; i < kSaves; ++i) EXPECT_EQ(statuses[static_cast<size_t>(i)], 200) << "save " << i;
  config::Config onDisk = config::DefaultConfig();
  ASSERT_TRUE(config::DecodeConfigJSON(testsupport::ReadFileText(tmp / "edge.json"), "edge.json", onDisk).ok());
  // The clients race, so the highest number need not be the last save. The body that the server
  // read last gives the expected name.
  config::Config last = config::DefaultConfig();
  ASSERT_TRUE(config::DecodeConfigJSON(arrived.back(), "body", last).ok());
  EXPECT_EQ(onDisk.DeviceName, last.DeviceName) << "the last save to arrive is on disk";
  EXPECT_EQ(store_->Get().DeviceName, last.DeviceName);
}

TEST_F(ApiTest, UnknownRoutesGetTheFileServers404) {
  struct Case {
    std::string method;
    std::string path;
  };
  // A known path with a method it does not serve gets the same 404 as an unknown path, not a 405.
  // The list also has a path that tries to climb out of the root and two targets that do not begin
  // with a slash.
  const Case cases[] = {
      {"POST", "/api/state"},   {"GET", "/nope"},    {"DELETE", "/api/config"}, {"PUT", "/"},  {"GET", "/web/app.js"},
      {"GET", "/../edge.json"}, {"POST", "/events"}, {"GET", "/api/health/x"},  {"GET", "?x"}, {"GET", "*"}};
  for (const auto& c : cases) {
    const auto r = testsupport::HttpGet(port_, c.path, c.method);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "404 page not found\n") << c.method << " " << c.path;
    expectSecurityHeaders(r, c.method + " " + c.path);
  }
}

TEST_F(ApiTest, PageFilesWithTheirMediaTypes) {
  struct Case {
    const char* path;
    const char* type;
    // A fragment that must occur in the body, so a right media type on the wrong or an empty file
    // still fails.
    const char* contains;
  };
  const Case cases[] = {{"/", "text/html; charset=utf-8", "<html"},
                        {"/index.html", "text/html; charset=utf-8", "<html"},
                        {"/app.js", "text/javascript; charset=utf-8", "fmtTime"},
                        {"/styles.css", "text/css; charset=utf-8", "{"}};
  for (const auto& c : cases) {
    const auto r = testsupport::HttpGet(port_, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(Header(r, "Content-Type"), c.type) << c.path;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path;
    expectSecurityHeaders(r, c.path);
  }
}

TEST_F(ApiTest, HeadAnswersLikeGetWithoutABody) {
  live::Sampler sampler = this->sampler();
  for (int i = 0; i < 3; ++i) sampler.SampleTick(base::TimePoint::Now());  // a state document with a history
  for (const char* path : {"/api/health", "/api/state", "/api/config", "/", "/nope"}) {
    const auto get = testsupport::HttpGet(port_, path);
    const auto head = testsupport::HttpGet(port_, path, "HEAD");
    EXPECT_EQ(head.status, get.status) << path;
    EXPECT_EQ(head.body, "") << path;
    EXPECT_EQ(Header(head, "Content-Type"), Header(get, "Content-Type")) << path;
    // HEAD must announce the length that GET would send. The two state documents can be compared
    // because no tick runs between the requests.
    EXPECT_EQ(Header(head, "Content-Length"), std::to_string(get.body.size())) << path;
  }
  // The event stream's headers, without the stream.
  const auto head = testsupport::HttpGet(port_, "/events", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(Header(head, "Content-Type"), "text/event-stream");
  EXPECT_EQ(head.body, "");
  // A HEAD request for the stream must not register a subscriber, which would have nothing to read
  // it.
  EXPECT_EQ(hub_.Subscribers(), 0u);
}

// Requests in a row on one connection, sent at once, to a reader slower than
// the server: each state document whole, under its own head, in order, and
// the connection still good for the next request.
TEST_F(ApiTest, StateDocumentsInARowOnOneConnectionComeWholeAndInOrder) {
  live::Sampler sampler = this->sampler();
  for (int i = 0; i < 300; ++i) sampler.SampleTick(base::TimePoint::Now());
  const std::string want = testsupport::HttpGet(port_, "/api/state").body;
  // Makes sure the document is large; with a small one the test would pass without showing that
  // long replies stay whole.
  ASSERT_GT(want.size(), 100'000u);
  testsupport::TcpClient c(port_, 4096);
  ASSERT_TRUE(c.connected());
  const std::string get = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Four requests go out in one write: two GETs, a HEAD and the health check. None asks for the
  // connection to be closed, so HTTP/1.1 keeps it open between them.
  c.Send(get + get + "HEAD /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
         "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The health reply comes last: once it is here, all of them are.
  ASSERT_TRUE(c.ReadUntil("{\"ok\":true,\"version\":\"3.0.0\"}\n", 30s)) << c.Data().size() << " bytes";
  // Splits what came into replies by their heads' Content-Length.
  std::string rest = c.Data();
  // Takes one reply off the front of `rest`. The caller must say when the reply is to a HEAD: it
  // carries a Content-Length but no body, and skipping that many bytes would swallow the health
  // reply behind it.
  const auto next = [&](bool head) -> std::pair<std::string, std::string> {
    const size_t end = rest.find("\r\n\r\n");
    if (end == std::string::npos) return {"", ""};
    std::string h = rest.substr(0, end + 4);
    const size_t at = h.find("Content-Length: ");
    const size_t length = at == std::string::npos ? 0 : std::stoul(h.substr(at + 16));
    // Limited to what is left, so a reply that was cut short gives a short body and fails the size
    // check.
    const size_t bodyLength = head ? 0 : std::min(length, rest.size() - h.size());
    std::string body = rest.substr(h.size(), bodyLength);
    rest.erase(0, h.size() + bodyLength);
    return {h, body};
  };
  for (int i = 0; i < 2; ++i) {
    const auto [h, body] = next(false);
    EXPECT_EQ(h.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i << ": " << h;
    EXPECT_NE(h.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos) << i << ": " << h;
    EXPECT_EQ(body.size(), want.size()) << i;
    // Compared as a bool so that a mismatch does not print two documents of over 100'000 bytes.
    EXPECT_TRUE(body == want) << i;
  }
  const auto [headOfHead, noBody] = next(true);
  EXPECT_NE(headOfHead.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos)
      << headOfHead;
  const auto [h, health] = next(false);
  EXPECT_EQ(health, "{\"ok\":true,\"version\":\"3.0.0\"}\n") << h;
  EXPECT_EQ(rest, "") << "nothing more, and nothing between the replies";
}

TEST_F(ApiTest, MalformedAndOversizedRequestsDoNoHarm) {
  struct Case {
    const char* name;
    std::string request;
    int wantStatus;  // 0: the connection is just closed
  };
  // The oversized cases are well past their limits: 70000 bytes against 65536 for the headers and
  // 2000000 against 1048576 for the body.
  const Case cases[] = {
      {"garbage", "\x01\x02 not http\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"header block over 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 400},
      {"body over 1 MiB",
       "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, '{'),
       400},
      {"bad content length", "POST /api/config HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      {"closed half way", "GET /api/health HTTP/1.1\r\nHost: x", 0},
  };
  for (const auto& c : cases) {
    const auto r = testsupport::RawHttp(port_, c.request);
    EXPECT_EQ(r.status, c.wantStatus) << c.name;
    // Requests that cannot be parsed get the security headers too; a connection closed without a
    // reply has none to check.
    if (c.wantStatus != 0) expectSecurityHeaders(r, c.name);
    // The service is unharmed.
    EXPECT_EQ(testsupport::HttpGet(port_, "/api/health").status, 200) << c.name;
  }
}

TEST_F(ApiTest, SlowHeadersAreCutWhileOthersAreServed) {
  // The client thread stores its reply in `slow` before it sets this flag, and the test reads
  // `slow` only after the join.
  std::atomic<bool> done{false};
  testsupport::RawReply slow;
  std::thread t([&] {
    // Never finishes its headers; the server must give up on it by itself.
    slow = testsupport::RawHttp(port_, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    done = true;
  });
  int served = 0;
  // Stops after 50 requests even if the slow connection is still open; the wait below covers the
  // rest of its time.
  while (!done && served < 50) {
    EXPECT_EQ(testsupport::HttpGet(port_, "/api/health").status, 200);
    ++served;
  }
  // Not an ASSERT, because the thread must be joined even when the wait fails.
  EXPECT_TRUE(testsupport::WaitFor([&] { return done.load(); }, std::chrono::seconds(20)));
  t.join();
  EXPECT_TRUE(slow.ok) << "closed by the server, not by the client's own time-out";
  // No status line came back: the connection is closed without a reply.
  EXPECT_EQ(slow.status, 0);
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace rozi::httpapi
