// rozi_crash_replay: builds the crash states of a recorded run of the box
// from its spool disk's write log and judges each as the service would find
// it after a power cut (state_check.hpp says what is checked).
//
//   rozi_crash_replay [flags] RECORDING_DIR
//
// RECORDING_DIR holds base.img (the spool disk when the logged run began),
// spool.log (qemu blklogwrites' log of its writes), meta.env (RUN_START_NS,
// RUN_END_NS, SPOOL_IN_FS) and cloud/ (raw/NAME.f1cap: the captures the fake
// cloud accepted; batches/*.json: every batch body it got).
//
// The final state (every write of the log) is checked first and completes
// the reference; the other states are then built in log order by one cursor
// and checked by -jobs workers. Output in -o DIR: summary.txt, states.tsv
// (one line per state), service.log (what the service's recovery logged),
// and violations/STATE_ID/ (the spool as the recovery found it, e2fsck's log
// and violations.txt) for every state that failed a check.
// Exit status: 0 no violation, 1 violations, 2 a usage error or a recording
// that cannot be read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.hpp"
#include "crash/disk_states.hpp"
#include "crash/state_check.hpp"
#include "crash/write_log.hpp"

namespace fs = std::filesystem;
using namespace rozi;
using namespace rozi::crash;

namespace {

// Our own errors; once the checks run, the process's standard error carries
// the service's log lines into service.log instead.
FILE* gErr = stderr;

// Flushed after each line so that progress shows at once even when stdout is a pipe or a file.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Writes to stderr itself, not gErr: the calls come before main points descriptor 2 at
// service.log.
int usageError(const base::FlagSet& flags, const std::string& problem) {
  std::fprintf(stderr, "rozi_crash_replay: %s\n%s", problem.c_str(), flags.Usage().c_str());
  return 2;
}

// Goes through gErr because main calls it both before and after descriptor 2 is redirected. The
// return value is the exit status, so a caller can return the call itself.
int unreadable(const std::string& problem) {
  std::fprintf(gErr, "rozi_crash_replay: %s\n", problem.c_str());
  return 2;
}

// Takes plain digits alone, so a sign, a space or a hex prefix is refused. The limit of 19 digits
// keeps std::stoull from throwing: 9999999999999999999 still fits in 64 bits, while some 20-digit
// numbers do not. On failure v keeps its old value.
bool parseCount(const std::string& s, uint64_t& v) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19) return false;
  v = std::stoull(s);
  return true;
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// The words go into states.tsv and violations.txt. The switch has no default, so a compiler that
// warns about unhandled enumerators can point out a new kind; "?" covers a value outside the enum.
const char* kindName(StateKind k) {
  switch (k) {
    case StateKind::kFlush:
      return "flush";
    case StateKind::kRandom:
      return "random";
    case StateKind::kFinal:
      return "final";
  }
  return "?";
}

// States built by the cursor, waiting for a worker; bounded so that images
// on the scratch disk stay few.
struct Built {
  // The state's place in plan.States and also in results; the two run in parallel.
  size_t index;
  // A file in the scratch directory. The worker that pops the entry deletes it, and the work
  // directory with it, once the state is checked.
  std::string image;
  std::string work;
};
// Producer and workers wait on the same condition variable for different things, so every change
// wakes all of them: notify_one could wake a thread that still cannot go on and leave the right
// one asleep.
class BuiltQueue {
 public:
  explicit BuiltQueue(size_t bound) : bound_(bound) {}
  // Blocks while the queue is full. It does not look at closed_, so every Push has to come before
  // Close.
  void Push(Built b) {
    std::unique_lock lock(mu_);
    // The image is on disk before its Push waits. With -jobs 2 there can thus be five at once: two
    // queued, one held by the waiting Push and two being checked.
    cv_.wait(lock, [&] { return q_.size() < bound_; });
    q_.push_back(std::move(b));
    cv_.notify_all();
  }
  // Blocks until there is a state or the queue is closed. States still queued at Close are handed
  // out first; nullopt then tells a worker to end.
  std::optional<Built> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    Built b = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return b;
  }
  // Each waiting worker has to see closed_ for itself, hence notify_all.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards q_ and closed_
  std::condition_variable cv_;
  std::deque<Built> q_;
  bool closed_ = false;
  // Has to be at least 1, or the first Push would wait for ever; main passes the -jobs count,
  // which it checks.
  const size_t bound_;
};

// std::ofstream makes no directories, so dir has to exist by now; keep calls KeepFixture on it
// first.
void writeViolations(const std::string& dir, const StateResult& r, const StateSpec& spec) {
  std::ofstream out(dir + "/violations.txt");
  out << "state " << r.Id << " (" << kindName(spec.Kind) << ", every write before log entry " << spec.Upto;
  // CrashAt and Extra are told for random states alone; the other kinds are described by Upto.
  if (spec.Kind == StateKind::kRandom) {
    out << ", crash before entry " << spec.CrashAt << ", in-flight entries kept in this order:";
    for (size_t e : spec.Extra) out << " " << e;
  }
  out << ")\n";
  for (const auto& v : r.Violations) out << v << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("rozi_crash_replay");
  // Define returns a reference to the flag's value. The references are taken before Parse and read
  // after it.
  auto& outFlag = flags.Define("o", "crash-out", "work directory and summary (summary.txt, states.tsv, violations/)");
  auto& seedFlag =
      flags.Define("seed", "", "seed of the random states; empty: one from the clock (the summary says which)");
  auto& perWindowFlag = flags.Define("random-per-window", "2", "random states per window between two flush points");
  auto& maxFlag = flags.Define("max-states", "500",
                               "states to check at most besides the final one, spread evenly over the run; 0: all");
  auto& jobsFlag = flags.Define("jobs", "2", "states checked at once");
  auto& scratchFlag = flags.Define("scratch", "/dev/shm",
                                   "where state images are made (a directory of the run's own is made there); the "
                                   "work directory when this one is not writable");
  auto& discardFlag = flags.Define("discard", "ignore",
                                   "what a logged discard does: ignore (qemu's default discard=ignore never passes "
                                   "one to the image) or zero");
  auto& lossFlag = flags.Define("loss-limit", "3", "seconds of play a state may lose before its known time");
  auto& slackFlag = flags.Define("time-slack", "60", "seconds around the run a record's receive time may lie");
  auto& e2fsckFlag = flags.Define("e2fsck", "e2fsck", "the e2fsck program");
  auto& debugfsFlag = flags.Define("debugfs", "debugfs", "the debugfs program");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case base::FlagSet::Outcome::kHelp:
      return 0;
    case base::FlagSet::Outcome::kError:
      return 2;
    case base::FlagSet::Outcome::kOk:
      break;
  }
  if (flags.Rest().size() != 1) return usageError(flags, "one recording directory expected");
  const std::string recDir = flags.Rest()[0];

  uint64_t seed = 0, perWindow = 0, maxStates = 0, jobs = 0, lossLimit = 0, slack = 0;
  if (seedFlag.empty()) {
    // Cut to at most six digits, easy to type again: passing the seed from the summary as -seed
    // repeats the random states.
    seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1'000'000;
  } else if (!parseCount(seedFlag, seed)) {
    return usageError(flags, "invalid -seed " + seedFlag);
  }
  // The upper limit also makes the later cast to int lossless.
  if (!parseCount(perWindowFlag, perWindow) || perWindow > 1000) {
    return usageError(flags, "invalid -random-per-window " + perWindowFlag);
  }
  if (!parseCount(maxFlag, maxStates)) return usageError(flags, "invalid -max-states " + maxFlag);
  // With 0 jobs nobody would empty the queue and its bound would be 0, so the first Push would
  // never return.
  if (!parseCount(jobsFlag, jobs) || jobs < 1 || jobs > 64) return usageError(flags, "invalid -jobs " + jobsFlag);
  if (discardFlag != "ignore" && discardFlag != "zero") return usageError(flags, "invalid -discard " + discardFlag);
  if (!parseCount(lossFlag, lossLimit)) return usageError(flags, "invalid -loss-limit " + lossFlag);
  if (!parseCount(slackFlag, slack)) return usageError(flags, "invalid -time-slack " + slackFlag);
  const auto started = std::chrono::steady_clock::now();

  // Tried before anything is loaded, so that a missing tool shows at once and not as failures in
  // every state. An error from RunTool is what counts; the tool's exit status is not looked at.
  for (const auto& tool : {e2fsckFlag, debugfsFlag}) {
    auto v = RunTool({tool, "-V"}, "/dev/null");
    if (!v) return unreadable(tool + " is needed (Debian's e2fsprogs): " + v.error().text);
  }
  auto rec = ReadRecording(recDir);
  if (!rec) return unreadable("not a recording: " + rec.error().text);
  auto base = DiskImage::Load(rec->BaseImage);
  if (!base) return unreadable(base.error().text);
  auto log = WriteLog::Read(rec->Log, base->Size());
  if (!log) return unreadable(log.error().text);
  Reference ref;
  if (auto st = LoadCloud(rec->CloudDir, ref); !st) return unreadable("the cloud's files: " + st.error().text);
  // Counted now because the final state adds its own files to ref later. In the tests' sound run
  // this is 1 capture and 1 batch, and 2 of each afterwards.
  const size_t cloudCaptures = ref.Captures.size(), cloudBatches = ref.Batches.size();

  // Goes to the planner and to both builders, which have to treat a logged discard alike.
  const bool discardZeroes = discardFlag == "zero";
  PlanOptions po;
  po.Seed = seed;
  po.RandomPerWindow = static_cast<int>(perWindow);
  po.MaxStates = static_cast<size_t>(maxStates);
  po.DiscardZeroes = discardZeroes;
  // The final state is the last element of plan.States; finalIndex and the loops below rest on
  // that.
  const Plan plan = PlanStates(*log, po);

  const std::string outDir = outFlag;
  std::error_code ec;
  fs::create_directories(outDir, ec);
  // Fixtures of an earlier run in the same directory would otherwise pass for this run's.
  fs::remove_all(outDir + "/violations", ec);
  std::string scratchRoot = scratchFlag;
  if (::access(scratchRoot.c_str(), W_OK) != 0) scratchRoot = outDir;
  // The process id keeps runs that share a scratch root apart.
  const std::string scratch = scratchRoot + "/rozi-crash-" + std::to_string(::getpid());
  fs::create_directories(scratch, ec);
  // Tells of the scratch directory alone: create_directories clears ec when it succeeds, whatever
  // the calls before left there.
  if (ec) return unreadable("cannot make " + scratch + ": " + ec.message());

  // The service's own log lines (recovery) go to a file; ours stay on the
  // terminal.
  const int serviceLog = ::open((outDir + "/service.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (serviceLog >= 0) {
    // The copy of descriptor 2 has to be made before dup2 replaces it, or the way back to the
    // terminal is lost. When service.log cannot be opened, both kinds of line stay on the
    // terminal.
    if (FILE* err = ::fdopen(::dup(2), "w"); err != nullptr) gErr = err;
    ::dup2(serviceLog, 2);
  }

  size_t writes = 0, flushes = 0, fuas = 0, discards = 0;
  // Each test adds 0 or 1 and they do not exclude each other: a FUA write counts as a write and as
  // a FUA.
  for (const auto& e : log->Entries()) {
    writes += e.Write();
    flushes += e.Flush();
    fuas += e.Write() && e.Fua();
    discards += e.Discard();
  }
  say("recording " + recDir + ": " + std::to_string(log->Entries().size()) + " log entries read (the super says " +
      std::to_string(log->DeclaredEntries()) + "; stopped at " + log->Stop() + "), " + std::to_string(writes) +
      " writes (" + std::to_string(fuas) + " FUA), " + std::to_string(flushes) + " flushes, " +
      std::to_string(discards) + " discards");
  // plan.States includes the final state and the candidates do not, so the first number can be one
  // above the second.
  say("states: " + std::to_string(plan.States.size()) + " planned of " +
      std::to_string(plan.FlushCandidates + plan.RandomCandidates) + " candidates (" +
      std::to_string(plan.FlushCandidates) + " flush, " + std::to_string(plan.RandomCandidates) +
      " random) and the final one; seed " + std::to_string(seed));

  CheckOptions co;
  co.E2fsck = e2fsckFlag;
  co.Debugfs = debugfsFlag;
  co.SpoolInFs = rec->SpoolInFs;
  // Nanoseconds and seconds both become milliseconds. With a run starting at T + 61500 ms and the
  // default slack of 60 s, the earliest time is T + 1500, so records received from T to T + 900
  // lie outside.
  co.EarliestMs = rec->RunStartNs / 1'000'000 - static_cast<int64_t>(slack) * 1000;
  co.LatestMs = rec->RunEndNs / 1'000'000 + static_cast<int64_t>(slack) * 1000;
  co.LossLimitSeconds = static_cast<double>(lossLimit);

  // Whether the disk at the start holds the spool already: then a state
  // without it has lost it.
  {
    // Takes the disk image over, so base must not be used after this; the pass over the other
    // states loads it again.
    StateBuilder b(*log, std::move(*base), discardZeroes);
    StateSpec start;
    start.Id = "start";
    const std::string img = scratch + "/start.img";
    if (auto st = b.Build(start, img); !st) return unreadable(st.error().text);
    StateCheck c(co, "start", img, scratch + "/start");
    c.Extract();
    // Has to be set before any state is judged, since the later checks are made with the same
    // options. The start state itself is extracted but not judged.
    co.BaseHasSpool = c.Result().HasSpool;
    fs::remove_all(scratch + "/start", ec);
    fs::remove(img, ec);
    // The same pass goes on to the final state, the reference's other half.
    const StateSpec& last = plan.States.back();
    const std::string finalImg = scratch + "/final.img";
    if (auto st = b.Build(last, finalImg); !st) return unreadable(st.error().text);
  }

  // Sized in full before the workers start: each writes its own element, so no lock is needed and
  // nothing is reallocated under them.
  std::vector<StateResult> results(plan.States.size());
  const size_t finalIndex = plan.States.size() - 1;
  // Has to run before the work directory is removed and before the result is moved out of c.
  // Workers call it at the same time, each for a directory named by its state's id.
  auto keep = [&](StateCheck& c, size_t i) {
    StateResult& r = c.Result();
    if (r.Violations.empty()) return;
    const std::string dir = outDir + "/violations/" + r.Id;
    c.KeepFixture(dir);
    writeViolations(dir, r, plan.States[i]);
  };
  {
    const auto t0 = std::chrono::steady_clock::now();
    StateCheck c(co, "final", scratch + "/final.img", scratch + "/final");
    // Judged while ref still holds the cloud's files alone; after AddToReference the state's own
    // files would be part of what it is compared with.
    if (c.Extract()) c.Judge(ref, true);
    if (auto st = c.AddToReference(ref); !st) return unreadable("the final state: " + st.error().text);
    // Comes after both halves are in and before the workers start, because they share ref without
    // a lock.
    FinishReference(ref);
    c.Result().Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    keep(c, finalIndex);
    // A copy, not a move: the line printed below still reads c.Result().
    results[finalIndex] = c.Result();
    fs::remove_all(scratch + "/final", ec);
    fs::remove(scratch + "/final.img", ec);
    say("final state: " + std::to_string(c.Result().Captures) + " captures (" + std::to_string(cloudCaptures) +
        " in the cloud, " + std::to_string(ref.Captures.size()) + " in the reference), " +
        std::to_string(c.Result().Batches) + " batches (" + std::to_string(cloudBatches) + " in the cloud), " +
        std::to_string(c.Result().Laps) + " laps, " + std::to_string(c.Result().Violations.size()) + " violations");
  }

  // The first builder has gone on to the end of the log, so this pass needs the disk as it was at
  // the start.
  auto reloaded = DiskImage::Load(rec->BaseImage);
  if (!reloaded) return unreadable(reloaded.error().text);
  StateBuilder builder(*log, std::move(*reloaded), discardZeroes);
  BuiltQueue queue(static_cast<size_t>(jobs));
  std::mutex progressMu;  // guards done and violating
  size_t done = 0, violating = 0;
  // Once the workers run, this too is touched under progressMu.
  auto lastReport = std::chrono::steady_clock::now();
  // The final state is done already; the indexes below finalIndex are what is left.
  const size_t toCheck = finalIndex;
  std::vector<std::jthread> workers;
  for (uint64_t j = 0; j < jobs; ++j) {
    // Captures by reference: all it uses is declared in main and outlives the threads, which are
    // joined by workers.clear() below.
    workers.emplace_back([&] {
      while (auto b = queue.Pop()) {
        const auto t0 = std::chrono::steady_clock::now();
        StateCheck c(co, plan.States[b->index].Id, b->image, b->work);
        // A state that cannot be extracted is not judged, but its result is still kept and
        // counted.
        if (c.Extract()) c.Judge(ref, false);
        c.Result().Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        keep(c, b->index);
        results[b->index] = std::move(c.Result());
        // Each worker needs an error code of its own; main's ec would be shared between threads.
        std::error_code e;
        fs::remove_all(b->work, e);
        fs::remove(b->image, e);
        // Held to the end of the round, so the counters agree with each other and progress lines
        // come out one at a time.
        std::lock_guard lock(progressMu);
        ++done;
        // Read from results because c.Result() has been moved from.
        violating += !results[b->index].Violations.empty();
        const auto now = std::chrono::steady_clock::now();
        // At most one line in ten seconds, and one for the last state so that the count ends at
        // its total.
        if (now - lastReport > std::chrono::seconds(10) || done == toCheck) {
          lastReport = now;
          const double secs = std::chrono::duration<double>(now - started).count();
          say("checked " + std::to_string(done) + "/" + std::to_string(toCheck) + " states, " +
              std::to_string(violating) + " with violations, " + fixed(secs, 0) + " s");
        }
      }
    });
  }
  std::string buildError;
  for (size_t i = 0; i < finalIndex; ++i) {
    const StateSpec& s = plan.States[i];
    const std::string img = scratch + "/" + s.Id + ".img";
    // Leaves the loop instead of returning: the workers have to be let go and joined and the
    // scratch directory removed before the error is told.
    if (auto st = builder.Build(s, img); !st) {
      buildError = st.error().text;
      break;
    }
    queue.Push(Built{i, img, scratch + "/" + s.Id});
  }
  // The order matters. Close lets the workers finish what is queued and end; clear() joins them,
  // and would hang without Close, since Pop does not look at the stop request of std::jthread; the
  // scratch directory can go once nobody reads from it.
  queue.Close();
  workers.clear();
  fs::remove_all(scratch, ec);
  // After the join, so that no worker's log line reaches the terminal.
  if (gErr != stderr) ::dup2(::fileno(gErr), 2);
  if (!buildError.empty()) return unreadable("building the states: " + buildError);

  // The summary.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  size_t flushStates = 0, randomStates = 0, withViolations = 0, totalViolations = 0, noKnown = 0, noSpool = 0;
  std::vector<double> losses;
  std::vector<std::string> firstViolations;
  std::ofstream tsv(outDir + "/states.tsv");
  tsv << "state\tkind\tupto\tcrash_at\textra\te2fsck\tspool\tcaptures\trecords\tbatches\tlaps\tknown_ms\tloss_s\t"
         "violations\tseconds\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const StateSpec& s = plan.States[i];
    const StateResult& r = results[i];
    flushStates += s.Kind == StateKind::kFlush;
    randomStates += s.Kind == StateKind::kRandom;
    withViolations += !r.Violations.empty();
    totalViolations += r.Violations.size();
    noSpool += !r.HasSpool;
    // A state without a spool counts in noSpool and not in noKnown, so the summary does not report
    // it twice.
    if (r.LossSeconds) {
      losses.push_back(*r.LossSeconds);
    } else if (r.HasSpool) {
      ++noKnown;
    }
    for (const auto& v : r.Violations) {
      // The first 20 in plan order, not in the order the workers found them, so the list does not
      // depend on timing.
      if (firstViolations.size() < 20) firstViolations.push_back(r.Id + ": " + v);
    }
    // The order has to match the header above. The extra column is the number of kept in-flight
    // entries, and "-" stands for a value the state does not have. The first five columns come
    // from the plan, so they are the same for the same seed and recording.
    tsv << r.Id << '\t' << kindName(s.Kind) << '\t' << s.Upto << '\t' << s.CrashAt << '\t' << s.Extra.size() << '\t'
        << r.E2fsck << '\t' << r.HasSpool << '\t' << r.Captures << '\t' << r.Records << '\t' << r.Batches << '\t'
        << r.Laps << '\t' << (r.KnownMs ? std::to_string(*r.KnownMs) : "-") << '\t'
        << (r.LossSeconds ? fixed(*r.LossSeconds, 3) : "-") << '\t' << r.Violations.size() << '\t'
        << fixed(r.Seconds, 3) << '\n';
  }
  std::sort(losses.begin(), losses.end());
  // Needs losses sorted and not empty; it is called in the branch where there are some. Five
  // values give losses[2], four give the mean of losses[1] and losses[2].
  auto median = [&] {
    const size_t n = losses.size();
    return n % 2 == 1 ? losses[n / 2] : (losses[n / 2 - 1] + losses[n / 2]) / 2;
  };
  std::string summary;
  auto line = [&](const std::string& l) { summary += l + "\n"; };
  line("crash replay of " + fs::absolute(recDir).string());
  line("log: " + std::to_string(log->Entries().size()) + " entries read, the super says " +
       std::to_string(log->DeclaredEntries()) + "; reading stopped at " + log->Stop() + "; sector size " +
       std::to_string(log->SectorSize()) + ", disk " + std::to_string(builder.Cursor().Size()) + " bytes");
  line("log entries: " + std::to_string(writes) + " writes (" + std::to_string(fuas) + " FUA), " +
       std::to_string(flushes) + " flushes (" + std::to_string(plan.EmptyFlushPoints) +
       " with no write since the one before, not a state of their own), " + std::to_string(discards) + " discards (" +
       (discardZeroes ? "zeroing" : "ignored") + ")");
  // The cloud's counts were saved before the final state was added; ref now holds both.
  line("reference: " + std::to_string(cloudCaptures) + " captures and " + std::to_string(cloudBatches) +
       " batches from the cloud; " + std::to_string(ref.Captures.size()) + " captures and " +
       std::to_string(ref.Batches.size()) + " batches with the final state's; final history " +
       (ref.HasHistory ? "yes" : "none"));
  line("seed " + std::to_string(seed) + ", " + std::to_string(perWindow) + " random states per window (" +
       std::to_string(plan.Windows) + " windows with writes), at most " +
       (maxStates == 0 ? std::string("all") : std::to_string(maxStates)) + " states of " +
       std::to_string(plan.FlushCandidates + plan.RandomCandidates) + " candidates");
  line("states checked: " + std::to_string(results.size()) + ": " + std::to_string(flushStates) + " flush, " +
       std::to_string(randomStates) + " random, 1 final; " + std::to_string(noSpool) + " without a spool, " +
       std::to_string(noKnown) + " without a batch to tell the known time");
  if (losses.empty()) {
    line("loss: none measured (no state had a batch file)");
  } else {
    line("loss before the known time (s): min " + fixed(losses.front(), 3) + ", median " + fixed(median(), 3) +
         ", max " + fixed(losses.back(), 3) + " over " + std::to_string(losses.size()) + " states; limit " +
         std::to_string(lossLimit) + " s");
  }
  line("time: " + fixed(seconds, 1) + " s, " + fixed(static_cast<double>(results.size()) / seconds, 2) +
       " states/s with " + std::to_string(jobs) + " jobs");
  line("violations: " + std::to_string(totalViolations) + " in " + std::to_string(withViolations) + " states" +
       (totalViolations > 0 ? " (fixtures in " + outDir + "/violations/)" : ""));
  for (const auto& v : firstViolations) line("  " + v);
  {
    // The block closes the file, and so writes it out, before the summary is printed.
    std::ofstream out(outDir + "/summary.txt");
    out << summary;
  }
  std::fputs(summary.c_str(), stdout);
  // The final state's violations count here as well, since results includes it.
  return totalViolations == 0 ? 0 : 1;
}
