// The counts of waiting spool files, kept by inotify; see waiting_counter.hpp.
#include "spool/waiting_counter.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/log.hpp"
#include "spool/layout.hpp"

namespace rozi::spool {

namespace {

constexpr uint32_t kSelfGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// For the root and the two directories alike: names that come and go, and
// the watched directory itself going.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A watch that cannot be had for want of kernel resources: no point in trying
// again at every question.
bool outOfWatches(int err) { return err == ENOSPC || err == ENOMEM || err == EMFILE; }

}  // namespace

WaitingCounter::WaitingCounter(std::string rootDir, std::string batchesDir, std::string rawDir, bool watch)
    : root(std::move(rootDir)) {
  dirs[0].path = std::move(batchesDir);
  dirs[0].suffix = kBatchExt;
  dirs[1].path = std::move(rawDir);
  dirs[1].suffix = kCaptureExt;
  if (!watch) return;
  fd = base::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) {
    base::LogLine("spool counts: no inotify (" + std::string(std::strerror(errno)) + "); listing on every request");
    return;
  }
  // The first listing now, while nothing else works on the spool yet.
  (void)Get();
}

WaitingCounter::Counts WaitingCounter::Get() {
  std::lock_guard lock(mu);
  if (fd.valid()) {
    drainLocked();
    if (fd.valid() && rootStale) refreshRootLocked();
    for (Dir& d : dirs) {
      if (fd.valid() && d.stale) refreshLocked(d);
    }
  }
  if (!fd.valid()) return Counts{listLocked(dirs[0]), listLocked(dirs[1])};
  return Counts{dirs[0].count, dirs[1].count};
}

bool WaitingCounter::Watching() {
  std::lock_guard lock(mu);
  return fd.valid();
}

uint64_t WaitingCounter::Listings() {
  std::lock_guard lock(mu);
  return listings;
}

void WaitingCounter::drainLocked() {
  alignas(inotify_event) char buf[16 * 1024];
  while (fd.valid()) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) giveUpWatchingLocked();
      return;
    }
    if (n == 0) return;
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* namePtr = buf + at + sizeof ev;
      // The name is padded with NULs to its length.
      const std::string_view name = ev.len > 0 ? std::string_view(namePtr, ::strnlen(namePtr, ev.len)) : "";
      applyLocked(ev.wd, ev.mask, ev.cookie, name);
      at += sizeof ev + ev.len;
    }
  }
}

void WaitingCounter::applyLocked(int wd, uint32_t mask, uint32_t cookie, std::string_view name) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    for (Dir& d : dirs) {
      d.stale = true;
      d.churned = true;
    }
    return;
  }
  if (wd == rootWd && wd >= 0) {
    if ((mask & kSelfGone) != 0) {
      rootStale = true;
      for (Dir& d : dirs) d.stale = d.churned = true;
      return;
    }
    // raw/ or batches/ themselves created, removed or renamed.
    if (name == kBatchesDir) dirs[0].stale = dirs[0].churned = true;
    if (name == kRawDir) dirs[1].stale = dirs[1].churned = true;
    return;
  }
  for (Dir& d : dirs) {
    if (d.wd != wd || wd < 0) continue;
    if (d.listing || (mask & kSelfGone) != 0) {
      d.stale = d.churned = true;
      return;
    }
    if (d.stale) return;  // listed afresh before the count is used
    // Directories are never counted, and say so in the event.
    const bool counted = IsWaitingName(name, d.suffix) && (mask & IN_ISDIR) == 0;
    // A counted name that arrives is looked at: a regular file is counted,
    // anything else noted as a lookalike; one gone again leaves it to a
    // listing.
    const auto arrive = [&] {
      struct stat st {};
      const std::string path = (d.path + "/").append(name);
      if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        d.stale = true;
      } else if (IsWaitingFile(name, st.st_mode, d.suffix)) {
        ++d.count;
      } else {
        d.lookalikes = true;
      }
    };
    // A counted name that goes: whether it was a waiting file cannot be
    // looked at any more, only known when nothing else holds such names.
    const auto leave = [&] {
      if (d.lookalikes) {
        d.stale = true;
      } else {
        --d.count;
      }
    };
    if ((mask & IN_MOVED_FROM) != 0) {
      movedFromCookie = cookie;
      movedFromWd = wd;
      movedFromName.assign(name);
      if (counted) leave();
    } else if ((mask & IN_MOVED_TO) != 0) {
      if (!counted) return;
      // A rename may replace a counted name without any event for the one
      // replaced; only the spool's own publishing rename is known not to.
      const bool published = cookie != 0 && movedFromCookie == cookie && movedFromWd == wd &&
                             movedFromName.size() > name.size() && movedFromName.starts_with(name) &&
                             (std::string_view(movedFromName).substr(name.size()) == kTempSuffix ||
                              std::string_view(movedFromName).substr(name.size()) == kOpenSuffix);
      if (published) {
        arrive();
      } else {
        d.stale = true;
      }
    } else if ((mask & IN_CREATE) != 0) {
      if (counted) arrive();
    } else if ((mask & IN_DELETE) != 0) {
      if (counted) leave();
    }
    if (d.count < 0) d.stale = true;  // cannot be: count afresh rather than show it
    return;
  }
  // Events of a watch removed earlier: nothing to do.
}

void WaitingCounter::refreshRootLocked() {
  if (rootWd >= 0) (void)::inotify_rm_watch(fd.get(), rootWd);
  rootWd = ::inotify_add_watch(fd.get(), root.c_str(), kWatchMask);
  if (rootWd < 0 && outOfWatches(errno)) return giveUpWatchingLocked();
  // A missing root is looked for again at the next question.
  rootStale = rootWd < 0;
  // The directories under a root that was away may be others now.
  for (Dir& d : dirs) d.stale = true;
}

void WaitingCounter::refreshLocked(Dir& d) {
  if (d.wd >= 0) (void)::inotify_rm_watch(fd.get(), d.wd);
  d.wd = ::inotify_add_watch(fd.get(), d.path.c_str(), kWatchMask);
  if (d.wd < 0) {
    if (outOfWatches(errno)) return giveUpWatchingLocked();
    // Missing, not a directory, or unreadable: empty, and looked at again at
    // the next question (the root's watch reports its return as well).
    d.count = 0;
    d.stale = true;
    return;
  }
  // Watch first, then list: nothing can slip between the two unseen.
  d.stale = false;
  d.churned = false;
  d.listing = true;
  d.count = listLocked(d);
  drainLocked();
  d.listing = false;
  // Names that came or went during the listing may or may not be in it.
  d.stale = d.stale || d.churned;
}

int64_t WaitingCounter::listLocked(Dir& d) {
  ++listings;
  const auto scan = ScanWaiting(d.path, d.suffix);
  d.lookalikes = scan && scan->Lookalikes > 0;
  return scan ? scan->Files : 0;
}

void WaitingCounter::giveUpWatchingLocked() {
  base::LogLine("spool counts: inotify unusable (" + std::string(std::strerror(errno)) + "); listing on every request");
  fd.reset();
  rootWd = -1;
  for (Dir& d : dirs) d.wd = -1;
}

}  // namespace rozi::spool
