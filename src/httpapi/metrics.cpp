// GET /metrics: the metric families, read from their sources at each scrape.
#include "httpapi/metrics.hpp"

#include <unistd.h>

#include <array>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "base/histogram.hpp"
#include "base/time.hpp"
#include "base/version.hpp"
#include "live/forwarder.hpp"
#include "live/hub.hpp"
#include "live/intake.hpp"
#include "live/lap_history.hpp"
#include "live/live_store.hpp"
#include "live/sampler.hpp"
#include "spool/batch.hpp"
#include "spool/spool.hpp"
#include "telemetry/catalogue.hpp"
#include "upload/uploader.hpp"

namespace rozi::httpapi {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The packet types' names as label values: "Car Telemetry 2" is car_telemetry_2.
std::array<std::string, telemetry::kPacketTypes> packetTypeLabels() {
  // One label per packet type, at the index that is its packet type number, so addIntake can pair
  // label i with the count of type i.
  std::array<std::string, telemetry::kPacketTypes> out;
  for (size_t i = 0; i < telemetry::kPacketTypes; ++i) {
    for (const char c : telemetry::kCatalogue[i].name) {
      // Only ASCII capitals and spaces change: 'T' (84) becomes 84 - 65 + 97 = 116, 't', while
      // digits pass through. The cast is there because the arithmetic yields an int.
      out[i].push_back(c == ' ' ? '_' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
  }
  return out;
}

// When this process started, from the kernel's record of it: its start in
// clock ticks after boot, and the boot time. 0 when either cannot be read.
double processStartSeconds() {
  // The kernel gives this record as a single line, so one getline reads all of it. If the file
  // cannot be opened, the string stays empty and the search for the parenthesis below ends in 0.
  std::ifstream statFile("/proc/self/stat");
  std::string stat;
  std::getline(statFile, stat);
  // The command name in parentheses may hold spaces: count fields after it.
  const auto close = stat.rfind(')');
  // The last ')' is the one to look for, since the command name may hold parentheses as well as
  // spaces.
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the space after it, so the first word the stream yields is field 3.
  std::istringstream fields(stat.substr(close + 2));
  // Overwritten by each extraction of the loop: i runs from 3 to 22, which is 20 reads, and the
  // last one leaves field 22 here.
  std::string field;
  // Field 22 of the line is the 20th after the name (fields 3 onwards).
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  std::ifstream bootFile("/proc/stat");
  std::string line;
  // Stays 0 when no btime line turns up, which the check further down takes as unreadable.
  double boot = 0;
  while (std::getline(bootFile, line)) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test. The number starts after the six characters of "btime ".
    if (line.rfind("btime ", 0) == 0) boot = std::stod(line.substr(6));
  }
  // The tick rate is asked of the system because field 22 counts in it; sysconf returns -1 on
  // failure, and the test below keeps that, or a zero, from being a divisor.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (boot == 0 || ticks <= 0 || field.empty()) return 0;
  // With a boot time of 1700000000, a start tick of 12345 and 100 ticks a second, this gives
  // 1700000000 + 123.45 = 1700000123.45.
  return boot + std::stod(field) / static_cast<double>(ticks);
}

// Builds the families of one scrape, in the order they are exposed.
class Families {
 public:
  // The order of this vector is the order of the text. Scrape first fills it with the fixed
  // families, and the calls below append to it.
  std::vector<MetricFamily> out;

  // The reference lasts until the next call.
  MetricFamily& Family(std::string name, std::string help, MetricType type) {
    // Growing the vector may move its elements, which is why a reference handed out earlier must
    // not be used after this.
    out.push_back(MetricFamily{std::move(name), std::move(help), type, {}});
    return out.back();
  }
  // Appends one row to a family. The value goes into the counter or the gauge member according to
  // the family's type, since the serializer reads the member that matches it; histograms do not
  // come through here but are built by Histogram.
  static void Add(MetricFamily& f, double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    if (f.type == MetricType::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    f.metric.push_back(std::move(m));
  }
  void One(std::string name, std::string help, MetricType type, double value) {
    // The new family's reference is used up within this statement, so One may be called at any
    // point where no other family is still being filled.
    Add(Family(std::move(name), std::move(help), type), value);
  }
  void Histogram(std::string name, std::string help, const base::DurationHistogram& h) {
    // Count, sum and buckets all come from this one snapshot, rather than from separate reads of a
    // histogram that may be gaining samples.
    const auto snap = h.Take();
    ClientMetric m;
    m.histogram.sample_count = snap.Count;
    m.histogram.sample_sum = snap.SumSeconds;
    // The exposition format wants each bucket to count everything up to its bound, while the
    // snapshot's buckets count their own range only: 2, 3 and 1 are exposed as 2, 5 and 6.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < base::DurationHistogram::kBounds.size(); ++i) {
      cumulative += snap.Buckets[i];
      m.histogram.bucket.push_back({cumulative, base::DurationHistogram::kBounds[i]});
    }
    // The format requires a last bucket without an upper bound, equal to the sample count. Samples
    // above the highest bound show up only here: with 6 in the bounded buckets and a count of 8,
    // two were longer.
    m.histogram.bucket.push_back({snap.Count, std::numeric_limits<double>::infinity()});
    // The row is finished before the family is made, and it is pushed directly because Add knows
    // only counters and gauges.
    Family(std::move(name), std::move(help), MetricType::Histogram).metric.push_back(std::move(m));
  }
};

// Metric values are doubles, exact for whole numbers up to 2^53. With just these two overloads, an
// argument of some other integer type would be ambiguous, so callers widen sizes with
// uint64_t{...} first.
double asDouble(uint64_t v) { return static_cast<double>(v); }
double asDouble(int64_t v) { return static_cast<double>(v); }

using T = MetricType;

// The intake's families: the decoder's counts (the one read of the live
// store's lock) and the socket's figures.
void addIntake(Families& f, const Sources& src) {
  // Built at the first scrape and only read afterwards; the language makes the initialisation of a
  // local static safe when several threads arrive together.
  static const auto kTypeLabels = packetTypeLabels();
  uint64_t received = 0;
  uint64_t invalid = 0;
  uint64_t bytes = 0;
  telemetry::PacketCountTable byType;
  // The callback only copies, so the families and their strings are built after Read has returned.
  // Taking the four figures in one Read also lets the totals and the counts by type describe the
  // same state.
  src.live.Read([&](const telemetry::LiveState& state, const live::History&) {
    received = state.PacketsTotal;
    invalid = state.InvalidPackets;
    bytes = state.BytesTotal;
    byType = state.PacketCounts;
  });

  // A relaxed load is enough here and for the other figures: each is reported by itself, and no
  // other data is read on the strength of its value.
  f.One("rozi_intake_up", "1 while the UDP intake's socket is open and receiving, else 0.", T::Gauge,
        src.intake.up.load(std::memory_order_relaxed) ? 1 : 0);
  f.One("rozi_datagrams_received_total", "Datagrams received on the UDP intake, valid or not.", T::Counter,
        asDouble(received));
  auto& accepted = f.Family("rozi_datagrams_accepted_total", "Valid datagrams received, by packet type.", T::Counter);
  // Each type gets a row even while its count is 0, so its series exists from the first scrape.
  for (size_t i = 0; i < telemetry::kPacketTypes; ++i) {
    Families::Add(accepted, asDouble(byType.Get(static_cast<uint8_t>(i))), {{"type", kTypeLabels[i]}});
  }
  f.One("rozi_datagrams_invalid_total", "Datagrams received that were not valid telemetry.", T::Counter,
        asDouble(invalid));
  f.One("rozi_received_bytes_total", "Bytes of the datagrams received.", T::Counter, asDouble(bytes));
  f.One("rozi_kernel_dropped_datagrams_total",
        "Datagrams the kernel dropped on the intake socket because its receive buffer was full.", T::Counter,
        asDouble(src.intake.droppedDatagrams.load(std::memory_order_relaxed)));
  f.One("rozi_receive_buffer_bytes", "The intake socket's receive buffer as the kernel reports it (SO_RCVBUF).",
        T::Gauge, asDouble(src.intake.receiveBufferBytes.load(std::memory_order_relaxed)));
}

// The spool's families: captures, space, batches and what waits for upload.
void addSpool(Families& f, const Sources& src) {
  // The counters behind this reference are loaded one at a time, not as a snapshot, so figures
  // within one scrape may be moments apart.
  const spool::SpoolStats& ss = src.spool.Stats();
  f.One("rozi_captures_closed_total", "Capture files flushed and given their final name.", T::Counter,
        asDouble(ss.CapturesClosed.load(std::memory_order_relaxed)));
  f.One("rozi_captures_recovered_total", "Capture files left open by an earlier run and recovered at start.",
        T::Counter, asDouble(ss.CapturesRecovered.load(std::memory_order_relaxed)));
  f.One("rozi_datagrams_not_recorded_total",
        "Datagrams not recorded because the spool's free space reserve was reached.", T::Counter,
        asDouble(ss.NotRecordedForSpace.load(std::memory_order_relaxed)));
  // One figure from two owners: what the spool could not record in time and what the intake had
  // not drained at a stop. With 7 of the first and 2 of the second it shows 9.
  f.One("rozi_datagrams_given_up_total",
        "Datagrams received but not recorded for lack of time: the capture writer's queue in memory was full "
        "(storage too slow), or a stop's deadline came first.",
        T::Counter,
        asDouble(ss.NotRecordedBehind.load(std::memory_order_relaxed) +
                 src.intake.notDrainedAtStop.load(std::memory_order_relaxed)));
  f.One("rozi_capture_queue_bytes", "Memory taken by datagrams waiting for the capture writer.", T::Gauge,
        asDouble(uint64_t{src.spool.QueuedBytes()}));
  f.One("rozi_spool_full", "1 while the spool's free space reserve is reached, else 0.", T::Gauge,
        ss.Full.load(std::memory_order_relaxed) ? 1 : 0);
  f.One("rozi_spool_writable",
        "0 while a writer of the spool is in a run of failed writes (a failing card), else 1; what it writes "
        "waits in memory meanwhile.",
        T::Gauge, ss.Failures.Writable() ? 1 : 0);
  auto& failures =
      f.Family("rozi_spool_failures_total",
               "Failed operations of the spool's writers on capture and batch files, by operation.", T::Counter);
  // The operation number indexes both the counts and the names, so the two tables must keep the
  // same order.
  for (size_t op = 0; op < spool::kFailureOps; ++op) {
    Families::Add(failures, asDouble(ss.Failures.ByOp[op].load(std::memory_order_relaxed)),
                  {{"op", std::string(spool::kFailureOpNames[op])}});
  }
  f.One("rozi_batches_written_total", "Batch files of live samples written to the spool.", T::Counter,
        asDouble(ss.BatchesWritten.load(std::memory_order_relaxed)));
  f.Histogram("rozi_capture_flush_duration_seconds",
              "Time to flush finished capture files to stable storage and give them their final name.",
              ss.CaptureFlush);
  // The file counts are the state document's, kept exact by watching the
  // directories (files added or removed by hand included); the bytes are kept
  // as the service writes and uploads them.
  const spool::SpoolCounts counts = src.spool.Counts();
  // A separate call from the counts above, so a file that comes or goes between the two can show
  // in one family and not yet in the other.
  const spool::SpoolWaiting waiting = src.spool.Waiting();
  auto& files = f.Family("rozi_spool_waiting_files", "Files in the spool waiting for upload, by kind.", T::Gauge);
  Families::Add(files, asDouble(counts.Batches), {{"kind", "batch"}});
  Families::Add(files, asDouble(counts.Raw), {{"kind", "raw"}});
  // Made only after the last row of the file counts is in, because adding this family ends the use
  // of that reference.
  auto& waitingBytes =
      f.Family("rozi_spool_waiting_bytes", "Bytes of the files in the spool waiting for upload, by kind.", T::Gauge);
  Families::Add(waitingBytes, asDouble(waiting.BatchBytes), {{"kind", "batch"}});
  Families::Add(waitingBytes, asDouble(waiting.RawBytes), {{"kind", "raw"}});
}

// The uploader's arrays are indexed by kind, 0 for batch and 1 for raw; the loop and the set-aside
// rows below both depend on that order.
void addUploads(Families& f, const Sources& src) {
  const upload::UploadStats& us = src.uploader.Stats();
  auto& uploads =
      f.Family("rozi_uploads_total",
               "Upload requests to the cloud by kind and result: accepted with a 2xx status, or failed.", T::Counter);
  // Two kinds with two results make four rows in the one family, each told apart by its pair of
  // labels.
  for (size_t kind = 0; kind < 2; ++kind) {
    const std::string k = kind == 0 ? "batch" : "raw";
    Families::Add(uploads, asDouble(us.Accepted[kind].load(std::memory_order_relaxed)),
                  {{"kind", k}, {"result", "accepted"}});
    Families::Add(uploads, asDouble(us.Failed[kind].load(std::memory_order_relaxed)),
                  {{"kind", k}, {"result", "failed"}});
  }
  f.One("rozi_uploaded_bytes_total", "Bytes of the files the cloud accepted.", T::Counter,
        asDouble(us.BytesUploaded.load(std::memory_order_relaxed)));
  auto& setAside = f.Family("rozi_uploads_set_aside_total",
                            "Files the cloud refused for what they hold (400, 413, 415, 422) several times in a row, "
                            "moved out of the spool's queue into its rejected directory, by kind.",
                            T::Counter);
  Families::Add(setAside, asDouble(us.SetAside[0].load(std::memory_order_relaxed)), {{"kind", "batch"}});
  Families::Add(setAside, asDouble(us.SetAside[1].load(std::memory_order_relaxed)), {{"kind", "raw"}});
  f.Histogram("rozi_upload_duration_seconds", "Time of each upload request, whatever its result.", us.Duration);
  // The stored time is in milliseconds and is made a double before the division, so the fraction
  // survives: 1700000000500 becomes 1700000000.5. A stored 0 stays 0.
  f.One("rozi_last_upload_success_timestamp_seconds",
        "When the cloud last accepted an upload, in seconds since the Unix epoch; 0 for never since the start.",
        T::Gauge, asDouble(us.LastSuccessUnixMilli.load(std::memory_order_relaxed)) / 1000);
}

// The event streams' and the sampler's families.
void addStreamsAndSampler(Families& f, const Sources& src) {
  f.One("rozi_event_streams_open", "Event streams open now.", T::Gauge, asDouble(uint64_t{src.hub.Subscribers()}));
  f.One("rozi_lap_streams_open", "Streams of laps (GET /events/laps) open now.", T::Gauge,
        asDouble(uint64_t{src.lapHub.Subscribers()}));
  f.One("rozi_events_skipped_total", "Events not queued for a reader whose queue was full.", T::Counter,
        asDouble(src.hub.Skipped()));
  f.One("rozi_sampler_late_ticks_total", "Sample ticks that fell due while the sampler was busy and were dropped.",
        T::Counter, asDouble(src.sampler.lateTicks.load(std::memory_order_relaxed)));
  f.One("rozi_samples_not_batched_total",
        "Samples whose batch file was given up because storage was too slow to write it; they stay in the captures.",
        T::Counter, asDouble(src.sampler.samplesNotBatched.load(std::memory_order_relaxed)));
}

void addHistory(Families& f, const live::HistoryFigures& h) {
  // Takes the atomic by reference and loads it at the call; each figure passed through here is
  // exposed as a counter.
  const auto one = [&](const char* name, const char* help, const std::atomic<uint64_t>& v) {
    f.One(name, help, T::Counter, asDouble(v.load(std::memory_order_relaxed)));
  };
  one("rozi_history_laps_kept_total",
      "Laps committed to the lap history (a lap driven again after a flashback counts again).", h.lapsKept);
  one("rozi_history_laps_imported_total", "Laps read into the lap history from captures an earlier version left.",
      h.lapsImported);
  one("rozi_history_failures_total", "Writes to the lap history that failed; the lap is not kept, its recording is.",
      h.failures);
  one("rozi_history_datagrams_skipped_total",
      "Datagrams recorded but not read for the lap history, its queue being full; their laps may lack a stretch.",
      h.datagramsSkipped);
  one("rozi_history_space_yields_total",
      "Times the lap history gave up its oldest sessions because the disk neared the spool's space reserve.", h.yields);
  f.Histogram("rozi_history_commit_duration_seconds",
              "Time of each lap's commit to the lap history, its flushes to storage and its pruning included.",
              h.commits);
}

// The forwarding families, one row per target.
void addForwarding(Families& f, const live::Forwarder& fwd) {
  // Each family is filled before the next is made: Family's reference lasts
  // only until then.
  const auto perTarget = [&](std::string name, std::string help, uint64_t live::ForwardCounts::*field) {
    // This reference is held through the whole loop, which is sound because the loop adds rows and
    // no families. Without targets the family is still made, but has no rows.
    auto& family = f.Family(std::move(name), std::move(help), T::Counter);
    for (size_t i = 0; i < fwd.Size(); ++i) {
      // The member pointer picks which of the target's counts to show. Counts is asked again for
      // each family, so a target's datagrams and bytes may be read at slightly different moments.
      Families::Add(family, asDouble(fwd.Counts(i).*field), {{"target", fwd.Name(i)}});
    }
  };
  perTarget("rozi_forward_datagrams_total", "Datagrams handed on, by target.", &live::ForwardCounts::Datagrams);
  perTarget("rozi_forward_bytes_total", "Bytes of the datagrams handed on, by target.", &live::ForwardCounts::Bytes);
  perTarget("rozi_forward_errors_total",
            "Datagrams a target did not get at once: a full buffer, an ICMP error, no route.",
            &live::ForwardCounts::Errors);
}

}  // namespace

// Sets up the two values that stay the same for the life of the process, in a registry of their
// own; everything else is read from the sources during Scrape.
MetricsExposition::MetricsExposition(const Sources& src) : src_(src), fixed_(std::make_unique<prometheus::Registry>()) {
  prometheus::BuildGauge()
      .Name("rozi_build_info")
      .Help("Always 1; the labels name the build of the running service.")
      .Register(*fixed_)
      .Add({{"version", std::string(base::kVersion)}, {"platform", std::string(spool::kPlatform)}})
      .Set(1);
  double started = processStartSeconds();
  // When the kernel's record is unreadable, the time of this construction stands in: somewhat
  // later than the true start, but still fixed for the whole run.
  if (started == 0) started = static_cast<double>(base::WallNow().UnixMilli()) / 1000;
  prometheus::BuildGauge()
      .Name("rozi_process_start_time_seconds")
      .Help("When the service's process started, in seconds since the Unix epoch.")
      .Register(*fixed_)
      .Add({})
      .Set(started);
}

// Destroying the registry through its unique_ptr needs the complete type, which this file
// includes.
MetricsExposition::~MetricsExposition() = default;

// Builds the whole text anew at each call and keeps no families between calls. The order of the
// steps is the order of the output.
std::string MetricsExposition::Scrape() const {
  Families f;
  // Has to come first: this assignment replaces the whole vector and would discard families added
  // before it.
  f.out = fixed_->Collect();
  addIntake(f, src_);
  addSpool(f, src_);
  addUploads(f, src_);
  addStreamsAndSampler(f, src_);
  addHistory(f, src_.history);
  addForwarding(f, src_.forwarder);

  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, f.out);
  // Calling str on an rvalue stream lets the text be moved out of its buffer instead of copied.
  return std::move(text).str();
}

// The scrape runs here, on the calling thread, and the reply carries the finished text as an
// ordinary body rather than a stream.
void metrics(const MetricsExposition& exposition, Response& res) {
  res.status = 200;
  res.SetHeader("Content-Type", kMetricsContentType);
  res.body = exposition.Scrape();
}

}  // namespace rozi::httpapi
