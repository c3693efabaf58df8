// The state document; see state_document.hpp.
#include "httpapi/state_document.hpp"

#include <memory>
#include <string_view>

#include "live/live_store.hpp"
#include "spool/spool.hpp"
#include "upload/uploader.hpp"

namespace rozi::httpapi {

Snapshot snapshot(const Sources& src) {
  Snapshot s;
  src.live.Read([&s](const telemetry::LiveState& state, const live::History& history) {
    s.state = state;
    s.history.assign(history.begin(), history.end());
  });
  const auto counts = src.spool.Counts();
  s.batches = counts.Batches;
  s.raw = counts.Raw;
  s.config = src.config.Get();
  s.uploadError = src.uploader.LastError();
  return s;
}

// The document is sent in parts: what this request writes
// before and after the history, and between them the history's stored texts
// straight from the shared records (with the commas that separate them), so
// that 1.7 MB of history is neither encoded nor copied per request. Joined,
// the parts are WriteStateDocument's bytes with the history's texts in place.
void stateDocument(const Sources& src, Response& res) {
  struct Document {
    Snapshot snap;
    std::string own;  // the bytes written for this request, with the history's place
  };
  auto doc = std::make_shared<Document>();
  doc->snap = snapshot(src);
  const auto& history = doc->snap.history;
  std::string& own = doc->own;
  own.reserve(4096);
  size_t historyAt = std::string::npos;
  base::JsonWriter w(own);
  WriteStateDocument(w, doc->snap, [&](base::JsonWriter& jw) {
    for (const auto& e : history) {
      if (!e->Encoded()) jw.Fail(e->error);
    }
    jw.Raw("");  // the array now holds items: what follows it needs no comma of its own
    historyAt = own.size();
  });
  res.SetHeader("Content-Type", "application/json");
  res.status = 200;
  if (w.failed()) return;  // an empty body, as writeJSON leaves it
  own.push_back('\n');
  if (historyAt == std::string::npos) {
    res.body = std::move(own);
    return;
  }
  const std::string_view ownView = own;
  res.bodyParts.reserve(2 * history.size() + 1);
  res.bodyParts.push_back(ownView.substr(0, historyAt));
  for (size_t i = 0; i < history.size(); ++i) {
    if (i > 0) res.bodyParts.emplace_back(",");
    res.bodyParts.emplace_back(history[i]->json);
  }
  res.bodyParts.push_back(ownView.substr(historyAt));
  res.bodyOwner = std::move(doc);
}

}  // namespace rozi::httpapi
