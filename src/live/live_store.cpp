// LiveStore's operations; see live_store.hpp.
#include "live/live_store.hpp"

#include <mutex>

#include "telemetry/decoder.hpp"

namespace rozi::live {

void LiveStore::ApplyDatagram(std::span<const uint8_t> datagram, const base::TimePoint& receivedAt,
                              std::string_view refusal, std::string& sessionKey) {
  std::unique_lock lock(mu_);
  const auto applied = telemetry::applyPacket(state_, datagram, receivedAt.wall);
  // Set whatever applyPacket returned, so a datagram it rejects also renews the age TakeSample
  // measures.
  lastDatagramAt_ = receivedAt.mono;
  if (!refusal.empty()) state_.LastError = refusal;
  // The view may point into state_, so its text is copied before the lock goes.
  sessionKey.assign(!state_.SessionUID.empty() ? std::string_view(state_.SessionUID)
                                               : applied.Header.SessionUID.view());
}

telemetry::Sample LiveStore::TakeSample(const base::TimePoint& t) {
  telemetry::Sample sample;
  sample.CapturedAt = t.wall;
  std::unique_lock lock(mu_);
  // Until a datagram arrives lastDatagramAt_ is the clock's zero: without the IsZero test, a
  // monotonic reading of 2 s would pass as connected.
  state_.Connected = !state_.LastPacketAt.IsZero() && t.mono - lastDatagramAt_ < kConnectedAge;
  sample.State = state_;
  return sample;
}

void LiveStore::Keep(telemetry::SharedSample record) {
  std::unique_lock lock(mu_);
  // Trimmed under the same lock, so readers never see the 1201st record beside the oldest.
  history_.push_back(std::move(record));
  while (history_.size() > kHistoryLimit) history_.pop_front();
}

void LiveStore::ReportError(std::string_view text) {
  std::unique_lock lock(mu_);
  state_.LastError.assign(text);
}

}  // namespace rozi::live
