// The lap history's routes: GET /api/sessions, /api/sessions/{key} and
// /api/sessions/{key}/laps/{n}, in the reply form of every other API route;
// and two downloads, made as rozi-cap makes them: a lap's trace as CSV
// (/api/sessions/{key}/laps/{n}.csv) and the session's report
// (/api/sessions/{key}/report.html).
//
// Each request opens a read-only connection of its own: a read sees the last
// committed lap and never waits for one being written (WAL), and nothing is
// shared between requests. Keys, numbers and cursors are checked against
// their form before they reach SQL, and there only as bound parameters.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "history/history.hpp"
#include "history/lap_json.hpp"
#include "httpapi/routes.hpp"
#include "lapdocs/lapdocs.hpp"

namespace rozi::httpapi {

namespace {

constexpr std::string_view kPrefix = "/api/sessions";
constexpr int kDefaultLimit = 50;

// A session key as the service makes them (the session UID, "-" and a
// generation; "unknown" without a session): the file-name alphabet, bounded.
bool validKey(std::string_view key) {
  if (key.empty() || key.size() > history::kMaxKeyBytes) return false;
  for (const char c : key) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A whole number in plain decimal, no sign, no leading zero, within [lo, hi].
std::optional<int> number(std::string_view text, int lo, int hi) {
  if (text.empty() || text.size() > 6 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  int v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// What the list and a session's reply both say of it, first.
void sessionFields(base::JsonWriter& w, const history::SessionInfo& s) {
  w.PlainKey("key");
  w.String(s.Key);
  w.PlainKey("track");
  w.String(s.Track);
  w.PlainKey("sessionType");
  w.String(s.SessionType);
  w.PlainKey("startedAt");
  w.Time(base::WallTime::FromUnixNanos(s.FirstAtMs * 1'000'000));
}

void bestLap(base::JsonWriter& w, uint32_t ms) {
  w.PlainKey("bestLapMs");
  if (ms == 0) return w.Null();
  w.Uint(ms);
}

// A float as its shortest text: the trace's values are floats, and their
// double form would add digits nobody measured.
void number(base::JsonWriter& w, float v) {
  if (!std::isfinite(v)) return w.Null();
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  w.Raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// The reader, or none when no lap was kept yet (no file); an error otherwise.
base::Result<std::unique_ptr<history::HistoryReader>> openReader(const std::string& path) {
  if (path.empty() || ::access(path.c_str(), F_OK) != 0) return std::unique_ptr<history::HistoryReader>();
  return history::HistoryReader::Open(path);
}

void listSessions(const std::string& path, const Request& req, Response& res) {
  int limit = kDefaultLimit;
  std::optional<history::Cursor> before;
  const size_t q = req.target.find('?');
  std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (name == "limit") {
      const auto n = number(value, 1, history::kMaxListLimit);
      if (!n) return WriteError(res, 400, "limit must be a whole number from 1 to 200");
      limit = *n;
    } else if (name == "before") {
      auto c = history::Cursor::Parse(value);
      if (!c) return WriteError(res, 400, "before is not a cursor this service gave");
      before = *c;
    }
  }
  auto reader = openReader(path);
  if (!reader) return WriteError(res, 500, reader.error().text);
  history::SessionPage page;
  if (*reader) {
    auto got = (*reader)->ListSessions(limit, before);
    if (!got) return WriteError(res, 500, got.error().text);
    page = std::move(*got);
  }
  writeJSON(res, 200, [&](base::JsonWriter& w) {
    w.BeginObject();
    w.PlainKey("sessions");
    w.BeginArray();
    for (const auto& s : page.Sessions) {
      w.BeginObject();
      sessionFields(w, s.Info);
      w.PlainKey("laps");
      w.Int(s.Laps);
      bestLap(w, s.BestLapMs);
      w.EndObject();
    }
    w.EndArray();
    w.PlainKey("next");
    if (page.Next) {
      w.String(page.Next->Text());
    } else {
      w.Null();
    }
    w.EndObject();
  });
}

void session(const std::string& path, std::string_view key, Response& res) {
  auto reader = openReader(path);
  if (!reader) return WriteError(res, 500, reader.error().text);
  if (!*reader) return WriteError(res, 404, "no such session");
  auto got = (*reader)->GetSession(key);
  if (!got) return WriteError(res, 500, got.error().text);
  if (!*got) return WriteError(res, 404, "no such session");
  const history::SessionDetail& d = **got;
  uint32_t best = 0;
  for (const auto& l : d.Laps) {
    if (l.Best) best = l.TimeMs;
  }
  writeJSON(res, 200, [&](base::JsonWriter& w) {
    w.BeginObject();
    sessionFields(w, d.Info);
    w.PlainKey("lastAt");
    w.Time(base::WallTime::FromUnixNanos(d.Info.LastAtMs * 1'000'000));
    bestLap(w, best);
    w.PlainKey("laps");
    w.BeginArray();
    for (const auto& l : d.Laps) {
      w.BeginObject();
      history::WriteLapFields(w, l);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  });
}

template <class Get>
void channel(base::JsonWriter& w, std::string_view name, const history::LapRecord& lap, Get get) {
  w.PlainKey(name);
  w.BeginArray();
  for (const auto& p : lap.Trace) get(w, p);
  w.EndArray();
}

void lapTrace(const std::string& path, std::string_view key, int n, Response& res) {
  auto reader = openReader(path);
  if (!reader) return WriteError(res, 500, reader.error().text);
  if (!*reader) return WriteError(res, 404, "no such lap");
  auto got = (*reader)->GetLap(key, n);
  if (!got) return WriteError(res, 500, got.error().text);
  if (!*got) return WriteError(res, 404, "no such lap");
  const history::LapRecord& lap = **got;
  using P = history::GridPoint;
  writeJSON(res, 200, [&](base::JsonWriter& w) {
    w.BeginObject();
    w.PlainKey("lap");
    w.Int(lap.Number);
    w.PlainKey("timeMs");
    w.Uint(lap.TimeMs);
    w.PlainKey("trace");
    w.BeginObject();
    channel(w, "distance", lap, [](base::JsonWriter& o, const P& p) { number(o, p.Distance); });
    channel(w, "lapTimeMs", lap, [](base::JsonWriter& o, const P& p) { o.Uint(p.LapTimeMs); });
    channel(w, "speed", lap, [](base::JsonWriter& o, const P& p) { o.Uint(p.Speed); });
    channel(w, "throttle", lap, [](base::JsonWriter& o, const P& p) { number(o, p.Throttle); });
    channel(w, "brake", lap, [](base::JsonWriter& o, const P& p) { number(o, p.Brake); });
    channel(w, "steer", lap, [](base::JsonWriter& o, const P& p) { number(o, p.Steer); });
    channel(w, "gear", lap, [](base::JsonWriter& o, const P& p) { o.Int(p.Gear); });
    channel(w, "rpm", lap, [](base::JsonWriter& o, const P& p) { o.Uint(p.Rpm); });
    channel(w, "worldX", lap, [](base::JsonWriter& o, const P& p) { number(o, p.WorldX); });
    channel(w, "worldZ", lap, [](base::JsonWriter& o, const P& p) { number(o, p.WorldZ); });
    w.EndObject();
    w.EndObject();
  });
}

// A session with its traces, for a download; false when the reply is
// already an error.
bool readSession(const std::string& path, std::string_view key, Response& res, laps::SessionLaps& out) {
  auto reader = openReader(path);
  if (!reader) {
    WriteError(res, 500, reader.error().text);
    return false;
  }
  if (!*reader) {
    WriteError(res, 404, "no such session");
    return false;
  }
  auto got = lapdocs::ReadHistorySession(**reader, key, true);
  if (!got) {
    WriteError(res, 500, got.error().text);
    return false;
  }
  if (!*got) {
    WriteError(res, 404, "no such session");
    return false;
  }
  out = std::move(**got);
  return true;
}

void attachment(Response& res, std::string_view type, const std::string& name, std::string body) {
  res.status = 200;
  res.SetHeader("Content-Type", type);
  // The name is the session key's alphabet and digits (validKey): no quote
  // or line end can reach the header.
  res.SetHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.body = std::move(body);
}

// Both read every lap's trace: on the server's worker, not its thread.
void lapCsv(const std::string& path, std::string_view key, int n, Response& res) {
  res.offThread = [path, key = std::string(key), n](Response& r) {
    laps::SessionLaps s;
    if (!readSession(path, key, r, s)) return;
    for (const laps::Lap& l : s.Laps) {
      if (l.Number != n) continue;
      return attachment(r, "text/csv; charset=utf-8", lapdocs::LapCsvName(s, l), lapdocs::LapTraceCsv(s, l));
    }
    WriteError(r, 404, "no such lap");
  };
}

void report(const std::string& path, std::string_view key, Response& res) {
  res.offThread = [path, key = std::string(key)](Response& r) {
    laps::SessionLaps s;
    if (!readSession(path, key, r, s)) return;
    attachment(r, "text/html; charset=utf-8", s.Name + ".html", lapdocs::ReportPage(s, "Rozi"));
  };
}

}  // namespace

bool historyRoutes(const std::string& historyPath, const Request& req, Response& res) {
  std::string_view path = req.path;
  if (!path.starts_with(kPrefix)) return false;
  path.remove_prefix(kPrefix.size());
  if (path.empty()) {
    listSessions(historyPath, req, res);
    return true;
  }
  if (path.front() != '/') return false;  // "/api/sessionsX" is not ours
  path.remove_prefix(1);
  const size_t slash = path.find('/');
  const std::string_view key = path.substr(0, slash);
  if (!validKey(key)) {
    WriteError(res, 400, "not a session key");
    return true;
  }
  if (slash == std::string_view::npos) {
    session(historyPath, key, res);
    return true;
  }
  std::string_view rest = path.substr(slash);
  if (rest == "/report.html") {
    report(historyPath, key, res);
    return true;
  }
  constexpr std::string_view kLaps = "/laps/";
  if (!rest.starts_with(kLaps)) {
    WriteError(res, 404, "no such resource");
    return true;
  }
  rest.remove_prefix(kLaps.size());
  constexpr std::string_view kCsv = ".csv";
  const bool csv = rest.ends_with(kCsv);
  if (csv) rest.remove_suffix(kCsv.size());
  const auto n = number(rest, 1, history::kMaxLapNumber);
  if (!n) {
    WriteError(res, 400, "not a lap number");
    return true;
  }
  if (csv) {
    lapCsv(historyPath, key, *n, res);
  } else {
    lapTrace(historyPath, key, *n, res);
  }
  return true;
}

}  // namespace rozi::httpapi
