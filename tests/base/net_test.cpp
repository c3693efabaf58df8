// Address text: one set of accepted forms and one wording of errors for every
// listener and every sender.
#include "base/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace rozi::base {
namespace {

// Resolves each address string once for listening and once for sending, and compares the first
// address found, or the error, with one table. text turns a SocketAddress back into host and port,
// so that success and failure are both compared as strings.
std::string text(const SocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  // The brackets keep the colons of the address apart from the one before the port.
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

TEST(NetTest, ListenAndTargetAddressesShareTheirFormsAndErrors) {
  // Just the address without a host differs between the columns: a listener takes the wildcard
  // [::], a sender 127.0.0.1.
  const struct {
    const char* address;
    const char* listen;  // first address, or the error after "listen udp <address>: "
    const char* target;  // first address, or the error after "send udp <address>: "
  } cases[] = {
      {":20778", "[::]:20778", "127.0.0.1:20778"},
      {"127.0.0.1:9", "127.0.0.1:9", "127.0.0.1:9"},
      {"[::1]:9", "[::1]:9", "[::1]:9"},
      {"127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:65536", "invalid port \"65536\"", "invalid port \"65536\""},
      {"127.0.0.1: 80", "invalid port \" 80\"", "invalid port \" 80\""},
      {"127.0.0.1:+80", "invalid port \"+80\"", "invalid port \"+80\""},
      {"127.0.0.1:", "invalid port \"\"", "invalid port \"\""},
      {"127.0.0.1", "address 127.0.0.1: missing port in address", "address 127.0.0.1: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address", "address ::1:80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address", "address [::1:80: missing ']' in address"},
  };
  for (const auto& c : cases) {
    const auto listen = ResolveListenAddress("listen udp", c.address, SOCK_DGRAM);
    const auto target = ResolveTargetAddress("send udp", c.address, SOCK_DGRAM);
    // The result itself picks the form of the expected text. If a bad address were accepted, its
    // host and port would be compared with the bare error text and the case would still fail.
    EXPECT_EQ(listen ? text(listen->front()) : listen.error().text,
              listen ? std::string(c.listen) : "listen udp " + std::string(c.address) + ": " + c.listen)
        << c.address;
    EXPECT_EQ(target ? text(target->front()) : target.error().text,
              target ? std::string(c.target) : "send udp " + std::string(c.address) + ": " + c.target)
        << c.address;
  }
}

}  // namespace
}  // namespace rozi::base
