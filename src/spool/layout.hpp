// The spool's layout on disk, in one place: its two directories, the endings
// of its files, and how a file name splits into session and sequence. The
// spool writes by it; the uploader and rozi-cap read by it.
//
//   root/raw/      <session>__<start, Unix ns>.f1cap       (".open" behind it while written)
//   root/batches/  <session>__<sequence, Unix ms>.json     (".tmp" behind it while written)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace rozi::spool {

inline constexpr std::string_view kRawDir = "raw";
inline constexpr std::string_view kBatchesDir = "batches";
inline constexpr std::string_view kCaptureExt = ".f1cap";
inline constexpr std::string_view kBatchExt = ".json";
// Behind the ending while a file is written: readers never match these.
inline constexpr std::string_view kOpenSuffix = ".open";
inline constexpr std::string_view kTempSuffix = ".tmp";
inline constexpr std::string_view kNameSeparator = "__";

inline std::string RawDirOf(std::string_view root) { return base::JoinPath({root, kRawDir}); }
inline std::string BatchesDirOf(std::string_view root) { return base::JoinPath({root, kBatchesDir}); }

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

}  // namespace rozi::spool
