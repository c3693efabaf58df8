// The batch writer's queue and thread; see batch_writer.hpp.
#include "live/batch_writer.hpp"

#include "base/log.hpp"
#include "base/threads.hpp"
#include "spool/spool.hpp"

namespace rozi::live {

BatchWriter::BatchWriter(spool::Spool& spool, LiveStore& store, SamplerFigures& figures)
    : spool_(spool),
      store_(store),
      figures_(figures),
      report_(spool.Failures(), spool::FailurePart::kBatchWriter, "batch", figures.samplesNotBatched, "sample"),
      thread_([this](std::stop_token stop) { run(stop); }) {}

BatchWriter::~BatchWriter() {
  thread_.request_stop();
  // The stop token's own wake-up reaches the thread; joining waits for what
  // is queued to be written.
}

void BatchWriter::Submit(std::string deviceName, std::vector<telemetry::SharedSample> samples) {
  if (samples.empty()) return;
  uint64_t lineDue = 0;
  {
    std::lock_guard lock(mu);
    waitingSamples += samples.size();
    queue.push_back(Job{std::move(deviceName), std::move(samples)});
    // The newest batch always stays; the oldest go first.
    while (waitingSamples > kMostWaitingSamples && queue.size() > 1) {
      waitingSamples -= queue.front().samples.size();
      givenUp += queue.front().samples.size();
      figures_.samplesNotBatched.fetch_add(queue.front().samples.size(), std::memory_order_relaxed);
      queue.pop_front();
    }
    lineDue = givenUpLog.TakeDueLine(givenUp, std::chrono::steady_clock::now());
  }
  cv.notify_one();
  if (lineDue > 0) {
    base::LogLine("batch files behind: " + std::to_string(lineDue) +
                  " samples not written, storage too slow (they stay in the captures)");
  }
}

void BatchWriter::run(std::stop_token stop) {
  spool::RetryPause pause;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu);
      // Returns false only once the stop is requested and nothing waits: what
      // was queued before the stop is still written.
      if (!cv.wait(lock, stop, [&] { return !queue.empty(); })) return;
      job = std::move(queue.front());
      queue.pop_front();
      waitingSamples -= job.samples.size();
    }
    auto st = spool_.SaveBatch(job.deviceName, job.samples);
    if (st) {
      report_.Worked();
      pause.Reset();
      continue;
    }
    store_.ReportError(st.error());
    // Refused for the space reserve, which may hold for hours: the samples
    // stay in the captures, as they always have.
    if (!spool_.Refusal().empty()) continue;
    report_.Failed(spool::FailureOpOf(st.error()), st.error(), "samples kept in memory");
    if (stop.stop_requested()) {
      // At the stop each batch has one try: the service must end.
      giveUp(job.samples.size());
      continue;
    }
    {
      // First again, so batches keep their order; the bound on what waits
      // still holds, and gives up the oldest first.
      std::lock_guard lock(mu);
      waitingSamples += job.samples.size();
      queue.push_front(std::move(job));
    }
    (void)base::SleepUntil(stop, std::chrono::steady_clock::now() + pause.Next());
  }
}

void BatchWriter::giveUp(size_t samples) {
  uint64_t lineDue = 0;
  {
    std::lock_guard lock(mu);
    givenUp += samples;
    figures_.samplesNotBatched.fetch_add(samples, std::memory_order_relaxed);
    lineDue = givenUpLog.TakeDueLine(givenUp, std::chrono::steady_clock::now());
  }
  if (lineDue > 0) {
    base::LogLine("batch files behind: " + std::to_string(lineDue) +
                  " samples not written, storage too slow (they stay in the captures)");
  }
}

}  // namespace rozi::live
