// Where the datagrams of an end-to-end test went, for its failure message:
// the service's own counts from /metrics, scraped just before the test stops
// it, set against what was sent and what the captures hold. A loss then
// reads as the kernel's (the socket's buffer was full), the service's (taken
// off the socket but not recorded), or the stop's (still on the way, or in
// the socket, when the stop came).
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "support/http.hpp"

namespace rozi::testsupport {

struct DatagramAccount {
  bool scraped = false;
  bool intakeUp = false;       // rozi_intake_up
  uint64_t kernelDropped = 0;  // rozi_kernel_dropped_datagrams_total
  uint64_t received = 0;       // rozi_datagrams_received_total
  uint64_t givenUp = 0;        // rozi_datagrams_given_up_total
  uint64_t notRecorded = 0;    // rozi_datagrams_not_recorded_total (space reserve)
  bool spoolWritable = false;  // rozi_spool_writable
  uint64_t spoolFailures = 0;  // rozi_spool_failures_total, every operation

  static DatagramAccount Scrape(int httpPort) {
    DatagramAccount a;
    const RawReply r = HttpGet(httpPort, "/metrics");
    if (r.status != 200) return a;
    a.scraped = true;
    std::istringstream in(r.body);
    std::string name;
    std::string value;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      fields >> name >> value;
      if (name == "rozi_intake_up") a.intakeUp = std::stod(value) == 1.0;
      if (name == "rozi_spool_writable") a.spoolWritable = std::stod(value) == 1.0;
      if (name.starts_with("rozi_spool_failures_total{")) a.spoolFailures += static_cast<uint64_t>(std::stod(value));
      uint64_t* into = name == "rozi_kernel_dropped_datagrams_total" ? &a.kernelDropped
                       : name == "rozi_datagrams_received_total"     ? &a.received
                       : name == "rozi_datagrams_given_up_total"     ? &a.givenUp
                       : name == "rozi_datagrams_not_recorded_total" ? &a.notRecorded
                                                                     : nullptr;
      if (into != nullptr) *into = static_cast<uint64_t>(std::stod(value));
    }
    return a;
  }

  // "sent 4155, recorded 4141; at the socket: 0 dropped by the kernel; in
  // the service, before the stop: 4150 received, 0 given up (...), 0 not
  // recorded (...); neither dropped nor received before the stop: 5 (...)"
  std::string Explain(uint64_t sent, uint64_t recorded) const {
    std::ostringstream out;
    out << "sent " << sent << ", recorded " << recorded;
    if (!scraped) return out.str() + " (the service's metrics could not be read before the stop)";
    const uint64_t reached = kernelDropped + received;
    out << "; at the socket: " << kernelDropped << " dropped by the kernel"
        << "; in the service, before the stop: " << received << " received, " << givenUp
        << " given up (storage too slow or failing), " << notRecorded << " not recorded (space reserve)"
        << "; neither dropped nor received before the stop: " << (sent > reached ? sent - reached : 0)
        << " (sent before the socket was open, or still on their way or in the socket when the stop came)";
    return out.str();
  }
};

// Whether the service's intake has its socket open: a test must not send
// before, or the first datagrams meet a closed port.
inline bool IntakeUp(int httpPort) { return DatagramAccount::Scrape(httpPort).intakeUp; }

}  // namespace rozi::testsupport
