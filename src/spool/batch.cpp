// Batch envelopes, their files, and the atomic write that publishes them.
#include "spool/batch.hpp"

#include <fcntl.h>
#include <sys/uio.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/json_writer.hpp"
#include "base/version.hpp"
#include "spool/layout.hpp"
#include "spool/spool.hpp"

namespace rozi::spool {

namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;
// How many following milliseconds a batch tries when its name is taken. Names
// are 500 ms apart in normal running, so a second try all but always succeeds.
constexpr int64_t kNameTries = 1000;

}  // namespace

base::Status EncodeBatch(const BatchEnvelope& env, std::string& out) {
  base::JsonWriter w(out);
  w.BeginObject();
  w.PlainKey("version");
  w.Int(env.Version);
  w.PlainKey("batchId");
  w.String(env.BatchID);
  w.PlainKey("deviceName");
  w.String(env.DeviceName);
  w.PlainKey("edgeVersion");
  w.String(env.EdgeVersion);
  w.PlainKey("platform");
  w.String(env.Platform);
  w.PlainKey("sessionUid");
  w.String(env.SessionUID);
  w.PlainKey("sequence");
  w.Int(env.Sequence);
  w.PlainKey("samples");
  w.BeginArray();
  for (const auto& s : env.Samples) telemetry::WriteEncodedSample(w, *s);
  w.EndArray();
  w.EndObject();
  return w.status();
}

base::Status Spool::SaveBatch(std::string_view deviceName, std::span<const telemetry::SharedSample> samples) {
  if (samples.empty()) return base::Ok();
  if (stats.Full.load(std::memory_order_relaxed)) return fullError();
  const base::WallTime saved = wallNow();
  BatchEnvelope env;
  env.DeviceName.assign(deviceName);
  env.EdgeVersion.assign(base::kVersion);
  env.Platform.assign(kPlatform);
  env.SessionUID = samples.back()->sessionUID;
  env.Samples = samples;
  const std::string deviceToken = safeName(deviceName);
  const std::string sessionToken = safeName(env.SessionUID);

  std::string data;
  for (int64_t step = 0;; ++step) {
    // The id and the sequence describe one instant, moved by whole
    // milliseconds when the name is taken.
    const auto at = base::WallTime::FromUnixNanos(saved.UnixNano() + step * kNanosPerMilli);
    env.BatchID = deviceToken + "-" + std::to_string(at.UnixNano());
    env.Sequence = at.UnixMilli();
    data.clear();
    if (auto st = EncodeBatch(env, data); !st) return st;
    const std::string path = batchesDir + "/" + SpoolName(sessionToken, std::to_string(env.Sequence), kBatchExt);
    auto st = base::AtomicReplace(path, data, {0600, true}, ops);
    if (!st && st.error().code != EEXIST) batchFailed = true;
    if (st && batchFailed) {
      batchFailed = false;
      RemoveBatchTemporaries(ops, batchesDir);
    }
    if (st) {
      writtenSinceCheck.fetch_add(data.size(), std::memory_order_relaxed);
      stats.BatchesWritten.fetch_add(1, std::memory_order_relaxed);
      stats.WaitingBatchBytes.fetch_add(static_cast<int64_t>(data.size()), std::memory_order_relaxed);
    }
    if (st || st.error().code != EEXIST || step + 1 >= kNameTries) return st;
  }
}

}  // namespace rozi::spool
