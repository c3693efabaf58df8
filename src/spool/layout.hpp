// The spool's layout on disk, in one place: its directories, the endings of
// its files, how a file name splits into session and sequence, and what makes
// a file one waiting for upload. The spool writes and counts by it; the
// uploader and rozi-cap read by it. No state, no lock: any thread.
//
//   root/raw/       <session>__<start, Unix ns>.f1cap       (".open" behind it while written)
//   root/batches/   <session>__<sequence, Unix ms>.json     (".tmp" behind it while written)
//   root/rejected/  files of either kind that the cloud refuses for good, set
//                   aside by the uploader under their own names; nothing
//                   reads or counts them, they wait for a person
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace rozi::spool {

inline constexpr std::string_view kRawDir = "raw";
inline constexpr std::string_view kBatchesDir = "batches";
inline constexpr std::string_view kRejectedDir = "rejected";
inline constexpr std::string_view kCaptureExt = ".f1cap";
inline constexpr std::string_view kBatchExt = ".json";
// Behind the ending while a file is written: readers never match these.
inline constexpr std::string_view kOpenSuffix = ".open";
inline constexpr std::string_view kTempSuffix = ".tmp";
inline constexpr std::string_view kNameSeparator = "__";

// The session a capture is named and kept apart by: the live state's session
// key, or "unknown" where there is none ("", or the game's "0").
inline std::string_view CaptureSessionOf(std::string_view sessionKey) {
  return sessionKey.empty() || sessionKey == "0" ? std::string_view("unknown") : sessionKey;
}

inline std::string RawDirOf(std::string_view root) { return base::JoinPath({root, kRawDir}); }
inline std::string BatchesDirOf(std::string_view root) { return base::JoinPath({root, kBatchesDir}); }
inline std::string RejectedDirOf(std::string_view root) { return base::JoinPath({root, kRejectedDir}); }

// "<session>__<sequence>" for a name of the spool's, whatever its ending.
inline std::string SpoolName(std::string_view session, std::string_view sequence, std::string_view ending) {
  std::string name;
  name.reserve(session.size() + kNameSeparator.size() + sequence.size() + ending.size());
  name.append(session).append(kNameSeparator).append(sequence).append(ending);
  return name;
}

struct SpoolNameParts {
  std::string_view Session;
  std::string_view Sequence;
};

// Splits a name without its ending at the first "__": the session before, the
// sequence after (the cloud reads a__b__c as session a, sequence b__c).
// Nothing when there is no "__".
inline std::optional<SpoolNameParts> SplitSpoolName(std::string_view stem) {
  const size_t sep = stem.find(kNameSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  return SpoolNameParts{stem.substr(0, sep), stem.substr(sep + kNameSeparator.size())};
}

// A file waiting for upload is a regular file whose whole name ends in its
// directory's ending: kBatchExt in batches/, kCaptureExt in raw/. Names still
// being written (".tmp", ".open" behind) never match. Anything else under
// such a name (a directory, a link, a FIFO) was not put there by the spool:
// counting it would leave a count that no upload ever brings down, and
// sending it would send what the link points to. Counting, listing for upload
// and the start's tally of waiting bytes all go by this one rule.
inline bool IsWaitingName(std::string_view name, std::string_view ext) { return name.ends_with(ext); }
// The rule whole, for an entry of type mode (as lstat gives it: a link is a
// link, not what it points to).
inline bool IsWaitingFile(std::string_view name, mode_t mode, std::string_view ext) {
  return S_ISREG(mode) && IsWaitingName(name, ext);
}

// What one pass over a spool directory found.
struct WaitingScan {
  int64_t Files = 0;
  // Entries under a waiting name that are neither waiting files nor
  // directories (links, FIFOs): the counter cannot tell their removal from a
  // waiting file's by the event alone.
  int64_t Lookalikes = 0;
};

// Calls visit with the name of each waiting file in dir, in the directory's
// order. A missing directory holds nothing; any other failure to read it is
// returned, so an unreadable spool does not pass for an empty one.
base::Result<WaitingScan> ScanWaiting(const std::string& dir, std::string_view ext,
                                      const std::function<void(std::string_view name)>& visit = {});

}  // namespace rozi::spool
