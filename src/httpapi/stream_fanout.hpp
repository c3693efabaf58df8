// How a broadcast reaches the event streams. Streams whose sources share a
// wake-up descriptor (the hub's) form one WakeGroup: the descriptor is watched
// once, and when it fires it is cleared through one member and every member
// is asked for its frames. That is one wake-up per broadcast for all the
// streams, not one per stream. A walk over many streams shares its sends out
// with the SendPool's helpers (see send_pool.hpp). The keep-alive chunk is
// made here once and shared by every stream that sends it.
//
// Threads: the I/O thread only (the send helpers see SendJobs, never this).
// No locks.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "httpapi/send_pool.hpp"
#include "httpapi/server.hpp"

namespace rozi::httpapi {

// An event stream as the fan-out drives it (a connection whose reply is a
// stream). pump is takeFrames, SendJob::Send and sent in a loop; a walk over
// many streams calls the halves itself so that the sends between them can be
// shared out.
class FanoutStream {
 public:
  virtual ~FanoutStream() = default;
  // Clears the wake-up signal of its source, for the whole group.
  virtual void clearWake() = 0;
  // Sends what is ready, as long as the socket takes it at once.
  virtual void pump() = 0;
  // Takes what is ready into the write in flight and describes it in j.
  // False when there is nothing to send now.
  virtual bool takeFrames(SendJob& j) = 0;
  // What the try at once did with j. True when the socket took it all and
  // the source may have more.
  virtual bool sent(SendJob& j) = 0;
  // Its index in its group's members changed (Leave moves the last one into
  // the gap).
  virtual void wakeSlotMoved(size_t slot) = 0;
};

// The event streams that share one wake-up descriptor. The descriptor is
// watched while the group has members and released (never closed: a source
// owns it) when the last one leaves.
struct WakeGroup {
  std::optional<boost::asio::posix::stream_descriptor> fd;
  std::vector<FanoutStream*> members;
};

class StreamFanout {
 public:
  StreamFanout() = default;
  StreamFanout(const StreamFanout&) = delete;
  StreamFanout& operator=(const StreamFanout&) = delete;

  // Puts s in the group of its wake-up descriptor fd, watched with executor
  // from the first member on, and sets slot to its index in the members.
  // Null if fd cannot be watched: the stream cannot be woken.
  std::shared_ptr<WakeGroup> Join(FanoutStream* s, int fd, const boost::asio::any_io_executor& executor, size_t& slot);
  // Takes the member at slot out of g; the last one out stops the watch.
  void Leave(const std::shared_ptr<WakeGroup>& g, size_t slot);
  // The keep-alive chunk for that frame, shared by the streams that send it.
  Frame KeepAliveChunk(const std::string& frame);

 private:
  // Helpers for the sends of a walk over many streams.
  static constexpr size_t kSharedWalk = 64;  // fewer streams: not worth a thread's wake-up
  static constexpr size_t kMostSendHelpers = 3;

  void watchWake(std::shared_ptr<WakeGroup> g);
  void walk(const WakeGroup& g);
  void sharedWalk(SendPool& pool);
  SendPool* sendHelpers();  // null: no helpers (one core, or none could be started)

  std::unordered_map<int, std::shared_ptr<WakeGroup>> wakeGroups;  // by descriptor
  std::vector<FanoutStream*> wakeWalk;                             // the members being woken; reused
  std::vector<SendJob> sendJobs;                                   // the walk's writes; reused
  std::unique_ptr<SendPool> sendPool;
  bool sendPoolTried = false;
  std::string lastKeepAliveFrame;
  Frame lastKeepAliveChunk;
};

}  // namespace rozi::httpapi
