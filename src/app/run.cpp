// The service lifecycle: build the shared objects in order, start the tasks,
// serve HTTP on the calling thread, and stop in order on SIGINT or SIGTERM.
//
// Threads (eleven always, up to three more while many event streams are open,
// and one at the first start that keeps laps):
//
//   thread            started by            does
//   main              run                   HTTP: sessions, routes, event streams (httpapi::Server)
//   signals           SignalCapture         sigwait for SIGINT/SIGTERM, raises the stop
//   intake            a Task                live::Intake::Run: receive, forward, apply, enqueue
//   sampler           a Task                live::RunSampler: sample, keep, broadcast, flush ticks
//   batch writer      RunSampler            live::BatchWriter: writes batch files
//   capture writer    spool::NewSpool       spool::CaptureRecorder: queued datagrams to the capture, its
//                                           flushes and rotation, tries again while the card fails
//   capture closer    spool::NewSpool       spool::CaptureCloser: flushes and renames finished captures
//   lap history       LapHistory::Start     live::LapHistory: reads the datagrams recorded for laps,
//                                           commits each lap to the lap history, yields space
//   history import    the lap history       once: captures an earlier version left, into the history
//   uploader          a Task                upload::Uploader::Run: one cycle per upload interval
//   server stopper    a Task                waits for the stop, then Server::Shutdown
//   config saver      httpapi::Server       httpapi::OffThreadWorker: the saves of POST /api/config
//   send helpers      StreamFanout (0..3)   httpapi::SendPool: sends of a broadcast to many streams
//
// The signal capture is made before any other thread starts, so every thread
// inherits the blocked SIGINT and SIGTERM. Every wait of a task wakes at once
// on the stop (base::SleepUntil, or a condition waited on with the token).
//
// Locks (one each; no thread holds two but in two places: ConfigStore's save
// takes fileMu, then the flock on edge.json.lock, then mu; and the capture
// writer and the closer hold ErrorOutlet::sinkMu while the sink runs, which takes
// LiveStore::mu_ to set the last error; neither lock is ever taken the other
// way round):
//
//   lock                        guards                                 taken by
//   LiveStore::mu_ (r/w)        live state, last datagram, history     intake (per datagram), sampler (per tick),
//                                                                      any task (an error), server (reads)
//   ConfigStore::mu (r/w)       the configuration in force             anyone (Get), a save
//   ConfigStore::fileMu         edge.json, the text last read/written  a save (Update)
//   flock on edge.json.lock     edge.json, across processes            a save (Update), here and in rozi setup
//   Spool::mu                   the open capture, its unflushed bytes, capture writer, the stop (try only)
//                               space bookkeeping
//   RecordQueue::mu             datagrams waiting for the writer       intake, capture writer
//   (the lap history's own)     datagrams waiting to be read for laps  capture writer, lap history
//   LapHistory::doneMu_         whether the history's thread ended     lap history, the stop
//   CaptureRecorder::mu         idle wake-ups                          capture writer, Close
//   ErrorOutlet::sinkMu         the error sink while it runs           capture writer, capture closer, sink changes
//   ErrorOutlet::mu             the first error without a sink         capture writer, capture closer, Close
//   CaptureCloser::mu           captures waiting to be closed or       capture writer, capture closer, Close
//                               tried again
//   WaitingCounter::mu          counts of files waiting for upload,    server (state, metrics), uploader
//                               the inotify descriptor
//   BatchWriter::mu             batches waiting to be written          sampler, batch writer
//   Hub::mu                     subscribers and their queue slots      sampler (broadcast), server; the laps'
//                                                                      hub: lap history (broadcast), server
//   Uploader::lastErrorMu       the upload's last error                uploader, server
//   OffThreadWorker::mu         jobs waiting                           server, config saver
//   SendPool::mu_               the walk being sent                    server, send helpers
//
// Nobody holds a lock across network I/O, an encoding or a broadcast. File
// I/O under a lock happens in three places: the capture writer's (Spool::mu
// guards the open capture file), the configuration save's (fileMu and the
// flock guard edge.json), and the waiting counter's listing of batches/ and
// raw/ under WaitingCounter::mu, on the HTTP thread or the uploader's: at
// start, after the kernel's watch queue overflowed, and on every count where
// inotify cannot be had. The spool's failure counters and writable gauge are
// relaxed atomics (failure_report.hpp). The lap history's file has SQLite's
// own locks: its writer (and the import's, once) holds the write lock for one
// lap's commit, flush included; readers, one connection per HTTP request,
// never wait for it (WAL).
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "app/commands.hpp"
#include "app/signals.hpp"
#include "app/task.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "base/version.hpp"
#include "config/check.hpp"
#include "config/config.hpp"
#include "httpapi/routes.hpp"
#include "httpapi/server.hpp"
#include "httpapi/sources.hpp"
#include "live/forwarder.hpp"
#include "live/hub.hpp"
#include "live/intake.hpp"
#include "live/lap_history.hpp"
#include "live/live_store.hpp"
#include "live/sampler.hpp"
#include "spool/spool.hpp"
#include "upload/http_client.hpp"
#include "upload/uploader.hpp"

namespace rozi::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeaderTimeout = 5s;
// A cloud request is abandoned after this long with nothing sent or received.
constexpr auto kUploadTimeout = 30s;
// A stop takes at most kShutdownDeadline + kSpoolStopBound + kTaskExitBound
// = 15 s, half the unit's TimeoutStopSec (30 s), so that a slow card never
// gets the service killed in the middle of its last flush.
constexpr auto kShutdownDeadline = 3s;
// How long the spool's writers get, together, after serving ends: for the
// intake to take what its socket still holds (at most 4 s) and end, the last
// capture to be flushed and closed, and the sampler's last batch to reach the
// disk. A flush on an SD card can take seconds; a capture cut short is
// recovered at the next start.
constexpr auto kSpoolStopBound = 10s;
constexpr uint64_t kMiB = 1024 * 1024;
// The remaining tasks end at once on cancellation; this only guards a task
// stuck in the kernel.
constexpr auto kTaskExitBound = 2s;

// Everything run creates, in creation order; members are destroyed in reverse.
// The signal capture comes before every object that starts a thread, so that
// each thread inherits its mask; the live store before the spool, whose
// capture writer reports its failures to it.
struct Service {
  std::unique_ptr<config::ConfigStore> store;
  std::stop_source stop;
  std::optional<SignalCapture> signals;
  live::LiveStore live;
  live::IntakeFigures intakeFigures;
  live::SamplerFigures samplerFigures;
  // Before the history, which broadcasts each lap it keeps on it.
  live::Hub lapHub;
  // Before the spool, whose capture writer hands it every datagram recorded.
  std::unique_ptr<live::LapHistory> history;
  std::unique_ptr<spool::Spool> spool;
  live::Hub hub;
  std::unique_ptr<upload::Uploader> uploader;
  std::unique_ptr<live::Forwarder> forwarder;
  std::unique_ptr<live::Intake> intakeLoop;
  std::unique_ptr<httpapi::Server> server;
  // Tasks that write to the spool: the intake is waited for before the spool
  // is closed, the sampler's last batch meanwhile.
  std::unique_ptr<Task> intake;
  std::unique_ptr<Task> sampler;
  std::vector<std::unique_ptr<Task>> others;

  // A start that fails half-way (an exception) must not leave the destroyed
  // tasks' threads waiting for a stop that never comes.
  ~Service() { stop.request_stop(); }
};

// Waits for the task until the deadline; a task that does not end in time
// is named in the log, as the stop goes on without it.
bool waitFor(Task& task, std::chrono::steady_clock::time_point deadline) {
  if (task.WaitUntil(deadline)) return true;
  base::LogLine("stop: gave up waiting for the " + task.Name() + "; it is left to the process exit");
  return false;
}

bool waitAll(std::vector<std::unique_ptr<Task>>& tasks, std::chrono::steady_clock::time_point deadline) {
  bool all = true;
  for (auto& t : tasks) all = waitFor(*t, deadline) && all;
  return all;
}

// Opens the parts in order: the spool, the uploader, the forwarder, the
// intake and the server. The server comes before any task starts: its event
// loop needs descriptors, and running short of them is a start-up failure
// like any other.
base::Status openParts(Service& svc, const config::Config& cfg, std::vector<config::ForwardTarget> targets) {
  spool::SpoolOptions spoolOptions;
  spoolOptions.MinFreeBytes = static_cast<uint64_t>(cfg.MinFreeMB) * kMiB;
  svc.history = std::make_unique<live::LapHistory>();
  spoolOptions.Observer = svc.history.get();
  auto created = spool::NewSpool(cfg.SpoolDir, cfg.CaptureSeconds, std::move(spoolOptions));
  if (!created) return created.error();
  svc.spool = std::move(*created);
  // Under the spool's lock. Recording does not depend on it: a history that
  // cannot be opened is said once, and the service records as ever.
  live::HistoryOptions history;
  history.MaxBytes = static_cast<uint64_t>(cfg.HistoryMB) * kMiB;
  history.MinFreeBytes = static_cast<uint64_t>(cfg.MinFreeMB) * kMiB;
  history.ImportFrom = cfg.SpoolDir + "/raw";
  history.LapEvents = &svc.lapHub;
  svc.history->Start(live::HistoryPathOf(cfg.SpoolDir), std::move(history));
  live::LiveStore& live = svc.live;
  svc.spool->SetRecordingErrorSink([&live](const base::Error& err) { live.ReportError(err); });
  svc.uploader =
      std::make_unique<upload::Uploader>(*svc.store, *svc.spool, std::make_unique<upload::HttpClient>(kUploadTimeout));
  auto forwarder = live::Forwarder::Open(std::move(targets));
  if (!forwarder) return forwarder.error();
  svc.forwarder = std::move(*forwarder);
  svc.intakeLoop = std::make_unique<live::Intake>(live, *svc.spool, *svc.forwarder, svc.intakeFigures);
  const httpapi::Sources sources{live,
                                 *svc.store,
                                 *svc.spool,
                                 *svc.uploader,
                                 svc.hub,
                                 svc.lapHub,
                                 svc.intakeFigures,
                                 svc.samplerFigures,
                                 *svc.forwarder,
                                 svc.history->Figures(),
                                 cfg.HistoryMB > 0 ? live::HistoryPathOf(cfg.SpoolDir) : std::string()};
  svc.server = std::make_unique<httpapi::Server>(httpapi::routes(sources), kHeaderTimeout, httpapi::SetSecurityHeaders);
  return base::Ok();
}

void startTasks(Service& svc, const std::string& udpAddress) {
  const std::stop_token token = svc.stop.get_token();
  svc.others.push_back(
      std::make_unique<Task>("uploader", token, [u = svc.uploader.get()](std::stop_token stop) { u->Run(stop); }));
  const live::SamplerLinks links{svc.live, svc.hub, *svc.spool, *svc.store, svc.samplerFigures};
  svc.sampler =
      std::make_unique<Task>("sampler", token, [links](std::stop_token stop) { live::RunSampler(stop, links); });
  svc.intake = std::make_unique<Task>(
      "intake", token,
      [intake = svc.intakeLoop.get(), udpAddress](std::stop_token stop) { intake->Run(stop, udpAddress); });
  svc.others.push_back(std::make_unique<Task>("HTTP server", token, [server = svc.server.get()](std::stop_token stop) {
    base::SleepUntilStopped(stop);
    server->Shutdown(kShutdownDeadline);
  }));
}

void logStart(const config::Config& cfg) {
  base::LogLine("Veltrak Rozi " + std::string(base::kVersion) + ": http://" + cfg.HTTPAddress + " (UDP " +
                cfg.UDPAddress + ")");
  if (!cfg.ForwardTo.empty()) {
    std::string list;
    for (const auto& t : cfg.ForwardTo) list.append(list.empty() ? "" : ", ").append(t);
    base::LogLine("Forwarding every datagram to " + list);
  }
}

// Once serving has ended: stops every task, the spool's writers first, each
// within its bound. False when a task or a flush is stuck and still uses the
// shared objects.
bool stopInOrder(Service& svc) {
  svc.stop.request_stop();
  // The signals stay captured until the captures are closed: a second SIGINT
  // or SIGTERM must not end the process in the middle of a flush.
  const auto spoolDeadline = std::chrono::steady_clock::now() + kSpoolStopBound;
  // Once the intake has ended nothing starts a capture again; the sampler
  // only writes its last batch, which needs no capture.
  bool closed = waitFor(*svc.intake, spoolDeadline);
  if (closed) {
    if (auto st = svc.spool->Close(spoolDeadline); !st) base::LogLine("stop: " + st.error().text);
    closed = svc.spool->WaitClosed(std::chrono::steady_clock::now());
    if (!closed) base::LogLine("stop: gave up waiting for the spool's writers; it is left to the process exit");
  }
  // Every datagram is recorded, and so handed to the history: it keeps the
  // laps still open, cut off by the stop, within what is left of the
  // spool's bound (a card whose flushes hang costs the laps in progress, not
  // the stop).
  if (closed) {
    closed = svc.history->Stop(spoolDeadline);
    if (!closed) base::LogLine("stop: gave up waiting for the lap history; it is left to the process exit");
  }
  const bool drained = waitFor(*svc.sampler, spoolDeadline);
  svc.signals->Release();
  return closed && drained && waitAll(svc.others, std::chrono::steady_clock::now() + kTaskExitBound);
}

base::Status serve(const std::string& configPath) {
  auto loaded = config::LoadConfig(configPath);
  if (!loaded) return loaded.error();
  auto svc = std::make_unique<Service>();
  svc->store = std::move(*loaded);
  const config::Config cfg = svc->store->Get();
  // Before anything is opened: what setup and a dashboard save would refuse
  // is a configuration error here too.
  auto targets = config::CheckConfig(cfg);
  if (!targets) return targets.error();
  // Before any other thread starts, so that every thread inherits the mask.
  svc->signals.emplace(svc->stop);
  if (auto opened = openParts(*svc, cfg, std::move(*targets)); !opened) return opened;
  startTasks(*svc, cfg.UDPAddress);
  logStart(cfg);

  base::Status served = svc->server->Listen(cfg.HTTPAddress);
  if (served) served = svc->server->Serve();
  // Serving has ended, by shutdown or by failure: every task is to stop now.
  if (!stopInOrder(*svc)) {
    // Leave the shared objects, and the threads, to the process exit rather
    // than destroy them under a stuck task. A capture still open is
    // recovered at the next start.
    svc->intake->Abandon();
    svc->sampler->Abandon();
    for (auto& t : svc->others) t->Abandon();
    (void)svc.release();
  }
  return served;
}

}  // namespace

base::Status run(const std::string& configPath) {
  // Libraries report some failures (no descriptor for an event loop, no
  // thread) by exception; they end the service with one fatal line, as every
  // other failure to start does, rather than with an abort and a core dump.
  try {
    return serve(configPath);
  } catch (const std::exception& e) {
    return base::Error{e.what()};
  }
}

}  // namespace rozi::app
