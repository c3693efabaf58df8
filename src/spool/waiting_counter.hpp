// How many files wait in the spool, kept without listing the directories on
// every question. A backlog of a week is over a million files; listing them
// per state request costs tens of milliseconds each time, on the HTTP thread.
//
// The two directories (and the root, for the directories themselves being
// removed, renamed or made again) are watched with inotify. The counts are the
// result of one listing, moved by the events since: one in for a name that
// appears, one out for a name that goes. Nothing is kept per file. The events
// are read when the counts are asked for, from a non-blocking descriptor, so
// no thread of its own is needed. A directory is listed afresh when what the
// events say is not enough to be exact:
//   - the event queue overflowed (events were lost);
//   - a directory or the root was removed, moved, or made again;
//   - a counted name arrived by a rename that may have replaced a counted name
//     already there (the kernel reports no removal for the replaced one). The
//     spool's own publishing rename ("x.json.tmp" to "x.json", "x.f1cap.open"
//     to "x.f1cap") never replaces (RENAME_NOREPLACE, or link and unlink), so
//     it is counted as an arrival without a listing;
//   - events came in while the directory was being listed (whether the
//     listing saw those names is unknown): listed again at the next question.
// Where inotify cannot be had (no instance or no watch left), every question
// lists, as the counts were taken before.
//
// The counting rule is the spool's (layout.hpp): regular files under a
// waiting name ("*.json" in batches/, "*.f1cap" in raw/). The events tell a
// directory by IN_ISDIR; any other arrival under a waiting name is looked at
// (one fstatat): a regular file is counted, anything else noted as a
// lookalike (a link, a FIFO under a waiting name), and one gone again by then
// has its directory listed afresh. A removal cannot be looked at, so while
// the directory may hold lookalikes a removal lists afresh too.
// A directory that is missing or cannot be read counts as empty.
//
// Threads: any; Counts is called by HTTP handlers and the uploader. Lock: mu
// guards everything below it, and is held for the reading of events and, when
// needed, a listing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace rozi::spool {

class WaitingCounter {
 public:
  struct Counts {
    int64_t Batches = 0;
    int64_t Raw = 0;
  };

  // watch false: list on every question (the fallback, also for tests).
  WaitingCounter(std::string root, std::string batchesDir, std::string rawDir, bool watch = true);
  WaitingCounter(const WaitingCounter&) = delete;
  WaitingCounter& operator=(const WaitingCounter&) = delete;

  Counts Get();

  // Whether the counts come from events (false: from a listing per question).
  bool Watching();
  // Listings made so far, for tests and benchmarks.
  uint64_t Listings();

 private:
  struct Dir {
    std::string path;
    std::string_view suffix;
    int wd = -1;
    int64_t count = 0;
    bool stale = true;        // to be listed before its count is used
    bool listing = false;     // being listed: events for it are of unknown effect
    bool churned = false;     // events came in during the listing
    bool lookalikes = false;  // the last listing found entries the events cannot tell from waiting files
  };

  void drainLocked();
  void applyLocked(int wd, uint32_t mask, uint32_t cookie, std::string_view name);
  void refreshRootLocked();
  void refreshLocked(Dir& d);
  int64_t listLocked(Dir& d);
  void giveUpWatchingLocked();

  const std::string root;
  std::mutex mu;  // guards everything below
  base::UniqueFd fd;
  int rootWd = -1;
  bool rootStale = true;
  Dir dirs[2];
  // The last rename's source, to pair it with its destination.
  uint32_t movedFromCookie = 0;
  int movedFromWd = -1;
  std::string movedFromName;
  uint64_t listings = 0;
};

}  // namespace rozi::spool
