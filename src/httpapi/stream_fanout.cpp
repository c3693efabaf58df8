// Wake groups and the walk of a broadcast; see stream_fanout.hpp.
#include "httpapi/stream_fanout.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/system/error_code.hpp>

#include "base/log.hpp"

namespace rozi::httpapi {

std::shared_ptr<WakeGroup> StreamFanout::Join(FanoutStream* s, int fd, const boost::asio::any_io_executor& executor,
                                              size_t& slot) {
  if (fd < 0) return nullptr;
  auto& g = wakeGroups[fd];
  if (!g) {
    auto fresh = std::make_shared<WakeGroup>();
    boost::system::error_code ec;
    fresh->fd.emplace(executor);
    fresh->fd->assign(fd, ec);
    if (ec) {
      (void)fresh->fd->release();
      wakeGroups.erase(fd);
      return nullptr;
    }
    g = std::move(fresh);
    watchWake(g);
  }
  slot = g->members.size();
  g->members.push_back(s);
  return g;
}

void StreamFanout::Leave(const std::shared_ptr<WakeGroup>& g, size_t slot) {
  auto& m = g->members;
  if (slot >= m.size()) return;
  // Order does not matter to a wake-up: the last member takes the gap.
  if (slot + 1 != m.size()) {
    m[slot] = m.back();
    m[slot]->wakeSlotMoved(slot);
  }
  m.pop_back();
  if (!m.empty() || !g->fd) return;
  const int fd = g->fd->native_handle();
  // Release, not close: the descriptor belongs to the sources. Releasing
  // cancels the wait, whose handler still holds the group.
  (void)g->fd->release();
  g->fd.reset();
  if (auto it = wakeGroups.find(fd); it != wakeGroups.end() && it->second == g) wakeGroups.erase(it);
}

Frame StreamFanout::KeepAliveChunk(const std::string& frame) {
  if (!lastKeepAliveChunk || frame != lastKeepAliveFrame) {
    lastKeepAliveFrame = frame;
    lastKeepAliveChunk = std::make_shared<const std::string>(Chunk({frame}));
  }
  return lastKeepAliveChunk;
}

void StreamFanout::watchWake(std::shared_ptr<WakeGroup> g) {
  g->fd->async_wait(boost::asio::posix::stream_descriptor::wait_read, [this, g](boost::system::error_code ec) {
    if (ec || !g->fd || g->members.empty()) return;
    // Clear, re-arm, then walk: a broadcast that lands during the walk is a
    // new signal that the re-armed wait sees, and a stream that is writing
    // takes its frames when its write completes, so nothing waits unseen.
    g->members.front()->clearWake();
    watchWake(g);
    walk(*g);
  });
}

void StreamFanout::walk(const WakeGroup& g) {
  wakeWalk.assign(g.members.begin(), g.members.end());
  SendPool* pool = wakeWalk.size() >= kSharedWalk ? sendHelpers() : nullptr;
  if (pool == nullptr) {
    for (FanoutStream* s : wakeWalk) s->pump();
    return;
  }
  sharedWalk(*pool);
}

// Each stream's frames are taken here, the sends shared out, and what they
// did taken back here.
void StreamFanout::sharedWalk(SendPool& pool) {
  sendJobs.clear();
  for (FanoutStream* s : wakeWalk) {
    if (s->takeFrames(sendJobs.emplace_back())) continue;
    sendJobs.pop_back();
  }
  pool.Run(sendJobs);
  // Each stream goes on alone: a partial write waits for room, a full
  // queue sends what is left in it.
  for (auto& j : sendJobs) {
    if (j.stream->sent(j)) j.stream->pump();
  }
}

SendPool* StreamFanout::sendHelpers() {
  if (!sendPoolTried) {
    sendPoolTried = true;
    const unsigned cores = std::thread::hardware_concurrency();
    const size_t helpers = cores > 1 ? std::min<size_t>(cores - 1, kMostSendHelpers) : 0;
    if (helpers > 0) {
      try {
        sendPool = std::make_unique<SendPool>(helpers);
      } catch (const std::system_error& e) {
        // No thread to be had: the I/O thread sends alone, as with one core.
        base::LogLine(std::string("http: event streams without send helpers: ") + e.what());
      }
    }
  }
  return sendPool.get();
}

}  // namespace rozi::httpapi
