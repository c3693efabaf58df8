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
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace rozi {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::WaitFor;

constexpr char kPromtool[] = "/usr/bin/promtool";
constexpr char kPrometheus[] = "/usr/bin/prometheus";

class Metrics : public testing::Test {
 protected:
  void SetUp() override {
    httpPort = testsupport::FreePort();
    udpPort = testsupport::FreePort(SOCK_DGRAM);
    std::filesystem::create_directories(tmp / "xdg/Veltrak");
    std::ofstream(tmp / "xdg/Veltrak/edge.json")
        << "{\"httpAddress\":\"127.0.0.1:" << httpPort << "\",\"udpAddress\":\"127.0.0.1:" << udpPort
        << "\",\"spoolDir\":\"" << tmp.path() << "/spool\"}";
    rozi = std::make_unique<Process>(ROZI_BINARY, std::vector<std::string>{"run"}, env(), tmp.path());
    ASSERT_TRUE(WaitFor([&] { return testsupport::IntakeUp(httpPort); })) << rozi->Stderr();
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", tmp.path()}, {"XDG_CONFIG_HOME", tmp.path() + "/xdg"}};
  }
  // rozi-sim's own count of what it sent.
  static uint64_t sentBy(const Process& sim) {
    std::smatch m;
    const std::string out = sim.Stderr() + sim.Stdout();
    if (!std::regex_search(out, m, std::regex(R"((\d+) datagrams, (\d+) bytes sent)"))) return 0;
    return std::stoull(m[1]);
  }
  double counterOf(const std::string& body, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("\n" + name + " ([0-9.e+]+)\n"))) return -1;
    return std::stod(m[1]);
  }

  testsupport::TempDir tmp;
  int httpPort = 0;
  int udpPort = 0;
  std::unique_ptr<Process> rozi;
};

TEST_F(Metrics, PromtoolAcceptsAScrapeTakenDuringPlay) {
  if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is missing: install Debian's prometheus";
  Process sim(ROZI_SIM, {"-addr", "127.0.0.1:" + std::to_string(udpPort), "-duration", "4"}, env(), tmp.path());
  std::string body;
  ASSERT_TRUE(WaitFor([&] {
    body = testsupport::HttpGet(httpPort, "/metrics").body;
    return counterOf(body, "rozi_datagrams_received_total") > 0;
  }));
  ASSERT_FALSE(sim.Wait(0ms).has_value()) << "the scrape is taken while rozi-sim still plays";
  std::ofstream(tmp / "scrape.txt") << body;
  Process check("/bin/sh", {"-c", std::string(kPromtool) + " check metrics < " + tmp.path() + "/scrape.txt"}, env(),
                tmp.path());
  const auto status = check.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << check.Stdout() << check.Stderr() << "\n" << body;
  EXPECT_EQ(check.Stdout() + check.Stderr(), "") << "no lint remarks either";
  ASSERT_EQ(sim.Wait(60s), 0) << sim.Stderr();
}

TEST_F(Metrics, PrometheusScrapesTheServiceAndCountsWhatWasSent) {
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is missing: install Debian's prometheus";
  Process sim(ROZI_SIM, {"-addr", "127.0.0.1:" + std::to_string(udpPort), "-duration", "2"}, env(), tmp.path());
  ASSERT_EQ(sim.Wait(60s), 0) << sim.Stderr();
  const uint64_t sent = sentBy(sim);
  ASSERT_GT(sent, 0u) << sim.Stderr();

  const int promPort = testsupport::FreePort();
  std::ofstream(tmp / "prometheus.yml") << "global:\n"
                                           "  scrape_interval: 1s\n"
                                           "  evaluation_interval: 1s\n"
                                           "scrape_configs:\n"
                                           "  - job_name: rozi\n"
                                           "    static_configs:\n"
                                           "      - targets: ['127.0.0.1:"
                                        << httpPort << "']\n";
  Process prom(kPrometheus,
               {"--config.file=" + tmp.path() + "/prometheus.yml", "--storage.tsdb.path=" + tmp.path() + "/tsdb",
                "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
               env(), tmp.path());
  // One value of an instant query, or "" while there is none.
  const auto query = [&](const std::string& q) -> std::string {
    const auto r = testsupport::HttpGet(promPort, "/api/v1/query?query=" + q);
    if (r.status != 200) return "";
    boost::system::error_code ec;
    const auto doc = boost::json::parse(r.body, ec);
    if (ec || !doc.is_object()) return "";
    const auto* result = doc.at("data").as_object().if_contains("result");
    if (result == nullptr || !result->is_array() || result->as_array().empty()) return "";
    return std::string(result->as_array()[0].at("value").as_array()[1].as_string());
  };
  EXPECT_TRUE(WaitFor([&] { return query("up") == "1"; }, 90s)) << prom.Stderr();
  EXPECT_TRUE(WaitFor([&] { return query("rozi_datagrams_received_total") == std::to_string(sent); }, 30s))
      << query("rozi_datagrams_received_total") << " of " << sent;
  EXPECT_EQ(query("sum(rozi_datagrams_accepted_total)"), std::to_string(sent)) << "rozi-sim sends valid telemetry";
  prom.Signal(SIGTERM);
  EXPECT_TRUE(prom.Wait(30s).has_value());
}

}  // namespace
}  // namespace rozi
