// The metrics exposition as Prometheus itself reads it: promtool accepts a
// scrape taken while rozi-sim plays, and Debian's Prometheus server, started
// on loopback with its own configuration and storage, scrapes the service and
// answers queries with the datagrams the test sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/datagram_account.hpp"
#include "support/http.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/rozi_service.hpp"
#include "support/temp_dir.hpp"

namespace rozi {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::WaitFor;

// Runs Debian's own Prometheus tools against a live service: one test feeds a scrape to promtool,
// the other lets a Prometheus server scrape and then queries it. The fixture starts the service
// before each test, and rozi-sim provides the traffic. The first test scrapes during play, while
// the second lets the simulator finish first, so the count it compares with stands still. A test
// is skipped when its tool is not installed at the path given here.
constexpr char kPromtool[] = "/usr/bin/promtool";
constexpr char kPrometheus[] = "/usr/bin/prometheus";

class Metrics : public testing::Test {
 protected:
  void SetUp() override {
    rozi.WriteConfig();
    ASSERT_EQ(rozi.Start(), "");
  }
  // The newline before the name keeps the "# HELP" and "# TYPE" lines from matching, and the space
  // after it rules out longer names and samples with labels. A missing counter gives -1, so a
  // check for "> 0" treats missing and zero alike.
  double counterOf(const std::string& body, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("\n" + name + " ([0-9.e+]+)\n"))) return -1;
    return std::stod(m[1]);
  }

  // Declared before rozi, which is built from it: members are destroyed in reverse order, so the
  // directory outlives the service that uses it.
  testsupport::TempDir tmp;
  testsupport::RoziService rozi{tmp};
};

TEST_F(Metrics, PromtoolAcceptsAScrapeTakenDuringPlay) {
  if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is missing: install Debian's prometheus";
  auto sim = rozi.Sim({"-duration", "4"});
  std::string body;
  // Each try overwrites body, so what is left is the very scrape that showed the first datagrams,
  // and that text is the one checked below.
  ASSERT_TRUE(WaitFor([&] {
    body = testsupport::HttpGet(rozi.HttpPort(), "/metrics").body;
    return counterOf(body, "rozi_datagrams_received_total") > 0;
  }));
  ASSERT_FALSE(sim->Wait(0ms).has_value()) << "the scrape is taken while rozi-sim still plays";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the shell opens it.
  std::ofstream(tmp / "scrape.txt") << body;
  // promtool reads the exposition from standard input, hence the shell for the redirection.
  Process check("/bin/sh", {"-c", std::string(kPromtool) + " check metrics < " + tmp.path() + "/scrape.txt"},
                rozi.Env(), tmp.path());
  const auto status = check.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << check.Stdout() << check.Stderr() << "\n" << body;
  EXPECT_EQ(check.Stdout() + check.Stderr(), "") << "no lint remarks either";
  ASSERT_EQ(sim->Wait(60s), 0) << sim->Stderr();
}

TEST_F(Metrics, PrometheusScrapesTheServiceAndCountsWhatWasSent) {
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is missing: install Debian's prometheus";
  auto sim = rozi.Sim({"-duration", "2"});
  ASSERT_EQ(sim->Wait(60s), 0) << sim->Stderr();
  const uint64_t sent = testsupport::SentBy(*sim).value_or(testsupport::SimSent{}).datagrams;
  ASSERT_GT(sent, 0u) << sim->Stderr();

  std::ofstream(tmp / "prometheus.yml") << "global:\n"
                                           "  scrape_interval: 1s\n"
                                           "  evaluation_interval: 1s\n"
                                           "scrape_configs:\n"
                                           "  - job_name: rozi\n"
                                           "    static_configs:\n"
                                           "      - targets: ['127.0.0.1:"
                                        << rozi.HttpPort() << "']\n";
  Process prom(kPrometheus,
               {"--config.file=" + tmp.path() + "/prometheus.yml", "--storage.tsdb.path=" + tmp.path() + "/tsdb",
                "--web.listen-address=127.0.0.1:0"},
               rozi.Env(), tmp.path());
  // Prometheus picks its own port too; it is read once it listens.
  int promPort = 0;
  // The assignment inside the condition keeps the port of the last try; zero or less means that
  // nothing is listening yet.
  ASSERT_TRUE(WaitFor([&] { return (promPort = testsupport::LoopbackPortOf(prom.pid(), SOCK_STREAM)) > 0; }, 90s))
      << prom.Stderr();
  // One value of an instant query, or "" while there is none.
  const auto query = [&](const std::string& q) -> std::string {
    const auto r = testsupport::HttpGet(promPort, "/api/v1/query?query=" + q);
    if (r.status != 200) return "";
    boost::system::error_code ec;
    const auto doc = boost::json::parse(r.body, ec);
    if (ec || !doc.is_object()) return "";
    const auto* result = doc.at("data").as_object().if_contains("result");
    if (result == nullptr || !result->is_array() || result->as_array().empty()) return "";
    // An instant vector's entry holds "value":[time, "text"], so index 1 is the number, and it is
    // a string, which is why callers compare text.
    return std::string(result->as_array()[0].at("value").as_array()[1].as_string());
  };
  // "up" is Prometheus's own series for a target: 1 once a scrape of it has succeeded.
  EXPECT_TRUE(WaitFor([&] { return query("up") == "1"; }, 90s)) << prom.Stderr();
  EXPECT_TRUE(WaitFor([&] { return query("rozi_datagrams_received_total") == std::to_string(sent); }, 30s))
      << query("rozi_datagrams_received_total") << " of " << sent;
  // sum() folds the counter's label sets into one result; without it the query would return just
  // the first of them.
  EXPECT_EQ(query("sum(rozi_datagrams_accepted_total)"), std::to_string(sent)) << "rozi-sim sends valid telemetry";
  prom.Signal(SIGTERM);
  EXPECT_TRUE(prom.Wait(30s).has_value());
}

}  // namespace
}  // namespace rozi
