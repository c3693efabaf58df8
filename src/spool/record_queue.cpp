// The in-memory queue of records to write; see record_queue.hpp.
#include "spool/record_queue.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace rozi::spool {

namespace {

constexpr size_t kAlign = alignof(int64_t);

constexpr size_t aligned(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace

struct RecordQueue::Head {
  int64_t wallNanos;
  int64_t monoNanos;
  uint32_t length;
  uint32_t sessionLength;
  bool wallSet;
};

RecordQueue::RecordQueue(size_t boundBytes) : boundChunks_(std::max<size_t>(1, boundBytes / kChunkBytes)) {
  ranges_.reserve(boundChunks_);
}

RecordQueue::~RecordQueue() {
  for (const Chunk& c : chunks_) unmapChunk(c.data);
}

// Straight from the system rather than the heap, so that a chunk given back
// leaves the process at once instead of staying in the allocator's arena.
uint8_t* RecordQueue::mapChunk() {
  void* p = ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void RecordQueue::unmapChunk(uint8_t* data) { (void)::munmap(data, kChunkBytes); }

bool RecordQueue::Push(std::string_view session, std::span<const uint8_t> datagram, const base::TimePoint& receivedAt) {
  bool pushed = false, wake = false;
  {
    std::lock_guard lock(mu);
    pushed = pushLocked(session, datagram, receivedAt);
    wake = pushed && consumerWaiting_;
  }
  if (wake) cv_.notify_one();
  return pushed;
}

size_t RecordQueue::PushRun(std::span<const QueuedRecord> records) {
  size_t pushed = 0;
  bool wake = false;
  {
    std::lock_guard lock(mu);
    for (const QueuedRecord& r : records) {
      if (pushLocked(r.Session, r.Datagram, r.ReceivedAt)) ++pushed;
    }
    wake = pushed > 0 && consumerWaiting_;
  }
  if (wake) cv_.notify_one();
  return pushed;
}

bool RecordQueue::pushLocked(std::string_view session, std::span<const uint8_t> datagram,
                             const base::TimePoint& receivedAt) {
  const size_t need = aligned(sizeof(Head) + session.size() + datagram.size());
  if (need > kChunkBytes) return false;
  if (chunks_.empty() || chunks_.back().used + need > kChunkBytes) {
    if (chunks_.size() >= boundChunks_) return false;
    uint8_t* data = mapChunk();
    if (data == nullptr) return false;
    chunks_.push_back(Chunk{data, 0});
  }
  Chunk& c = chunks_.back();
  // The consumer reads no byte past c.used, so this copy could as well be
  // made unlocked; it is short, and the lock is taken anyway to publish it.
  uint8_t* at = c.data + c.used;
  const Head head{receivedAt.wall.UnixNano(), receivedAt.mono.time_since_epoch().count(),
                  static_cast<uint32_t>(datagram.size()), static_cast<uint32_t>(session.size()),
                  !receivedAt.wall.IsZero()};
  std::memcpy(at, &head, sizeof head);
  if (!session.empty()) std::memcpy(at + sizeof head, session.data(), session.size());
  if (!datagram.empty()) std::memcpy(at + sizeof head + session.size(), datagram.data(), datagram.size());
  c.used += need;
  bytes_ += need;
  ++records_;
  bytesOut_.store(bytes_, std::memory_order_relaxed);
  recordsOut_.store(records_, std::memory_order_relaxed);
  return true;
}

QueuedRecord RecordQueue::recordAt(const uint8_t* at, size_t& size) {
  Head head;
  std::memcpy(&head, at, sizeof head);
  const auto* session = reinterpret_cast<const char*>(at + sizeof head);
  base::TimePoint t;
  t.wall = head.wallSet ? base::WallTime::FromUnixNanos(head.wallNanos) : base::WallTime{};
  t.mono = base::MonoTime(base::MonoTime::duration(head.monoNanos));
  size = aligned(sizeof head + head.sessionLength + head.length);
  return QueuedRecord{std::string_view(session, head.sessionLength),
                      std::span<const uint8_t>(at + sizeof head + head.sessionLength, head.length), t};
}

void RecordQueue::takeRanges() {
  ranges_.clear();
  std::lock_guard lock(mu);
  for (size_t i = 0; i < chunks_.size(); ++i) {
    const size_t from = i == 0 ? readPos_ : 0;
    ranges_.push_back(Range{chunks_[i].data, from, chunks_[i].used});
  }
}

void RecordQueue::releaseRanges(size_t records) {
  if (ranges_.empty()) return;
  std::vector<uint8_t*> unmap;
  {
    std::lock_guard lock(mu);
    size_t read = 0;
    for (const Range& r : ranges_) read += r.to - r.from;
    bytes_ -= read;
    records_ -= records;
    bytesOut_.store(bytes_, std::memory_order_relaxed);
    recordsOut_.store(records_, std::memory_order_relaxed);
    // Every chunk but the last one read is full: the producer had moved on.
    for (size_t i = 0; i + 1 < ranges_.size(); ++i) {
      unmap.push_back(chunks_.front().data);
      chunks_.pop_front();
    }
    readPos_ = ranges_.back().to;
    Chunk& front = chunks_.front();
    if (readPos_ == front.used) {
      if (chunks_.size() > 1) {
        // Read to its end and the producer is in a later one.
        unmap.push_back(front.data);
        chunks_.pop_front();
      } else {
        // Idle: the one chunk kept is filled from its start again.
        front.used = 0;
      }
      readPos_ = 0;
    }
  }
  for (uint8_t* data : unmap) unmapChunk(data);
  ranges_.clear();
}

bool RecordQueue::WaitUntilQueued(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  consumerWaiting_ = true;
  const bool queued = cv_.wait_until(lock, stop, deadline, [this] { return bytes_ > 0; });
  consumerWaiting_ = false;
  return queued;
}

size_t RecordQueue::Chunks() const {
  std::lock_guard lock(mu);
  return chunks_.size();
}

}  // namespace rozi::spool
