// The batch writer's queue and thread; see batch_writer.hpp.
#include "live/batch_writer.hpp"

#include "base/log.hpp"
#include "spool/spool.hpp"

namespace rozi::live {

BatchWriter::BatchWriter(spool::Spool& spool, LiveStore& store, SamplerFigures& figures)
    : spool_(spool), store_(store), figures_(figures), thread_([this](std::stop_token stop) { run(stop); }) {}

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
    if (auto st = spool_.SaveBatch(job.deviceName, job.samples); !st) store_.ReportError(st.error());
  }
}

}  // namespace rozi::live
