// The checks every configuration passes before it is saved or run: the
// listen addresses' form, the forwarding targets and their count, each error
// naming its key; and which forwarding targets are refused as loops.
#include "config/check.hpp"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rozi::config {
namespace {

// Checks which forwarding targets and listen addresses are accepted, and the wording of each
// refusal. The tests are tables: a row gives the input and the expected error, with an empty
// string meaning accepted. For that reason refusal() turns the result of ResolveForwardTargets()
// into its error text, or "" on success. The first table looks for part of the message and gains a
// row at run time if the machine has a suitable address; the second applies a change to the
// default configuration, normalises it and compares the whole message from CheckConfig().
std::string refusal(const std::vector<std::string>& targets, const std::string& udp) {
  auto r = ResolveForwardTargets(targets, udp);
  return r ? "" : r.error().text;
}

// A non-loopback address of this machine, if it has one.
std::optional<std::string> interfaceAddress() {
  ifaddrs* list = nullptr;
  // Failure counts as having no address, which leaves out one table row and does not fail the
  // test.
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (const ifaddrs* i = list; i != nullptr && !out; i = i->ifa_next) {
    // An interface may be listed without an address, so the null check has to come before the
    // family is read. Only IPv4 is considered because the port is appended as "host:port", without
    // brackets.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char host[NI_MAXHOST];
    // NI_NUMERICHOST gives the address as digits and avoids a name lookup. The whole of 127/8 is
    // passed over, since other rows cover loopback.
    if (::getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0 &&
        std::string(host).rfind("127.", 0) != 0) {
      // Copied into a string because host ends with this pass of the loop. A value here also ends
      // the search, so the first match wins.
      out = host;
    }
  }
  ::freeifaddrs(list);
  return out;
}

TEST(ForwardTargets, BadTargetsAreRefusedByName) {
  struct Case {
    const char* name;
    std::string target;
    std::string udp;
    const char* wantInError;  // "" when accepted
  };
  // A vector, not an array, so that the row for this machine's own address can be added below. The
  // accepted rows show that neither the loopback host nor the same port is enough for a refusal:
  // only both together would make a loop.
  std::vector<Case> cases = {
      {"loopback at another port", "127.0.0.1:20779", ":20778", ""},
      {"another host at the same port", "192.0.2.7:20778", ":20778", ""},
      {"IPv6 loopback at another port", "[::1]:20779", ":20778", ""},
      {"no port", "127.0.0.1", ":20778", "forward udp 127.0.0.1: address 127.0.0.1: missing port"},
      {"port out of range", "127.0.0.1:65536", ":20778", "forward udp 127.0.0.1:65536: invalid port"},
      {"port by name", "127.0.0.1:http", ":20778", "forward udp 127.0.0.1:http: invalid port"},
      {"two colons", "::1:5000", ":20778", "forward udp ::1:5000: address ::1:5000: too many colons"},
      {"own port on loopback", "127.0.0.1:20778", ":20778", "forward udp 127.0.0.1:20778: this is the collector"},
      {"own port, no host", ":20778", "127.0.0.1:20778", "forward udp :20778: this is the collector"},
      {"own port elsewhere in 127/8", "127.0.0.2:20778", ":20778", "this is the collector"},
      {"own port on IPv6 loopback", "[::1]:20778", ":20778", "this is the collector"},
      {"own port on the wildcard", "0.0.0.0:20778", ":20778", "this is the collector"},
      {"own port as IPv4-mapped loopback", "[::ffff:127.0.0.1]:20778", ":20778", "this is the collector"},
      {"own port by name", "localhost:20778", ":20778", "this is the collector"},
  };
  if (auto own = interfaceAddress()) {
    // A target can reach the collector through any address of the machine, because ":20778"
    // listens on every interface.
    cases.push_back({"own port on an interface's address", *own + ":20778", ":20778", "this is the collector"});
  }
  for (const auto& c : cases) {
    const std::string err = refusal({c.target}, c.udp);
    // Accepted rows need a branch of their own: find("") succeeds on any text and would let an
    // unexpected error pass.
    if (*c.wantInError == '\0') {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_NE(err.find(c.wantInError), std::string::npos) << c.name << ": " << err;
    }
  }
  // The first bad target of a list is the one named.
  EXPECT_NE(refusal({"127.0.0.1:5000", "nowhere", "127.0.0.1"}, ":20778").find("forward udp nowhere:"),
            std::string::npos);
  // The results keep the order of the list. Each holds the target as it was written as its name,
  // next to the resolved address.
  auto ok = ResolveForwardTargets({"127.0.0.1:5000", "[::1]:6000"}, ":20778");
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].name, "127.0.0.1:5000");
  EXPECT_EQ((*ok)[1].address.family, AF_INET6);
}

TEST(CheckConfig, EachMistakeIsRefusedByItsKey) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string wantError;  // "" when accepted
  };
  const Case cases[] = {
      {"the defaults", [](Config&) {}, ""},
      {"every interface, IPv6 literal, port 0",
       [](Config& c) {
         c.UDPAddress = ":0";
         c.HTTPAddress = "[::1]:0";
       },
       ""},
      {"UDP port out of range", [](Config& c) { c.UDPAddress = "127.0.0.1:99999"; },
       "udpAddress: listen udp 127.0.0.1:99999: invalid port \"99999\""},
      {"HTTP port with a letter", [](Config& c) { c.HTTPAddress = "localhost:41072x"; },
       "httpAddress: listen tcp localhost:41072x: invalid port \"41072x\""},
      {"HTTP address without a port", [](Config& c) { c.HTTPAddress = "127.0.0.1"; },
       "httpAddress: listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"a target without a port", [](Config& c) { c.ForwardTo = {"127.0.0.1"}; },
       "forwardTo: forward udp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"a target that is the UDP address",
       [](Config& c) {
         // Both values change together, so the refusal has to come from comparing them with each
         // other and not with the default port 20778.
         c.UDPAddress = ":41500";
         c.ForwardTo = {"127.0.0.1:41500"};
       },
       "forwardTo: forward udp 127.0.0.1:41500: this is the collector's own UDP address (:41500); forwarding to it "
       "would loop"},
      {"nine targets",
       [](Config& c) {
         // The ports differ, 5000 to 5008, because normalising drops repeated targets and nine
         // equal ones would shrink to one.
         for (int i = 0; i < 9; ++i) c.ForwardTo.push_back("127.0.0.1:" + std::to_string(5000 + i));
       },
       "forwardTo: 9 targets, at most 8 allowed"},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    c.change(cfg);
    // Normalising comes before the check, so that CheckConfig() sees trimmed and completed values.
    NormalizeConfig(cfg);
    const auto checked = CheckConfig(cfg);
    // The whole text is compared, so the leading key, such as "udpAddress:", is part of what the
    // rows fix.
    EXPECT_EQ(checked.ok() ? "" : checked.error().text, c.wantError) << c.name;
  }
}

}  // namespace
}  // namespace rozi::config
