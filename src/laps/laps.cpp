// Lap reading; see laps.hpp for what a recording can hold and what becomes of it.
#include "laps/laps.hpp"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <set>

#include "spool/capture_format.hpp"
#include "spool/capture_reader.hpp"
#include "spool/layout.hpp"
#include "spool/spool.hpp"
#include "telemetry/catalogue.hpp"
#include "telemetry/decoder.hpp"
#include "telemetry/header.hpp"

namespace rozi::laps {

using telemetry::PacketId;

std::string_view LapKindName(LapKind k) {
  switch (k) {
    case LapKind::kComplete:
      return "complete";
    case LapKind::kPartial:
      return "partial";
    case LapKind::kOutLap:
      return "out lap";
    case LapKind::kCutOff:
      return "cut off";
  }
  return "";
}

LapKind Lap::Kind() const {
  if (OutLap) return LapKind::kOutLap;
  if (!EndSeen) return LapKind::kCutOff;
  return StartSeen && !Gap ? LapKind::kComplete : LapKind::kPartial;
}

const Lap* SessionLaps::Best() const {
  for (const Lap& l : Laps) {
    if (l.Best) return &l;
  }
  return nullptr;
}

const Lap* SessionLaps::LastComplete() const {
  for (auto it = Laps.rbegin(); it != Laps.rend(); ++it) {
    if (it->Kind() == LapKind::kComplete && it->Timed()) return &*it;
  }
  return nullptr;
}

std::pair<size_t, size_t> SessionLaps::PointsOf(const Lap& l) const {
  const size_t i = static_cast<size_t>(&l - Laps.data());
  const size_t end = i + 1 < Laps.size() ? Laps[i + 1].FirstPoint : Points.size();
  return {std::min(l.FirstPoint, end), end};
}

std::string FormatLapTime(uint32_t ms) {
  char buf[32];
  const uint32_t min = ms / 60000, sec = ms / 1000 % 60, milli = ms % 1000;
  auto r = std::to_chars(buf, buf + sizeof buf, min);
  *r.ptr++ = ':';
  *r.ptr++ = static_cast<char>('0' + sec / 10);
  *r.ptr++ = static_cast<char>('0' + sec % 10);
  *r.ptr++ = '.';
  *r.ptr++ = static_cast<char>('0' + milli / 100);
  *r.ptr++ = static_cast<char>('0' + milli / 10 % 10);
  *r.ptr++ = static_cast<char>('0' + milli % 10);
  return std::string(buf, r.ptr);
}

namespace {

std::string seconds(double s) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr) + " s";
}

// Top speed and fuel of a lap, from its points. The same whether it is
// worked out once the session is read or as soon as the lap is known in full.
void lapFigures(const SessionLaps& s, Lap& l) {
  const auto [first, end] = s.PointsOf(l);
  for (size_t p = first; p < end; ++p) l.TopSpeed = std::max<int>(l.TopSpeed, s.Points[p].Speed);
  const LapKind k = l.Kind();
  if (end > first && (k == LapKind::kComplete || k == LapKind::kOutLap)) {
    // From the first fuel figure of the lap to the next lap's first point,
    // when it has one; NaN (not known) where no Car Status came since the
    // session, its restart or the last flashback began.
    float start = NAN, last = end < s.Points.size() ? s.Points[end].Fuel : NAN;
    for (size_t p = first; p < end && std::isnan(start); ++p) start = s.Points[p].Fuel;
    for (size_t p = end; p-- > first && std::isnan(last);) last = s.Points[p].Fuel;
    l.FuelUsed = static_cast<double>(start) - static_cast<double>(last);
  }
}

// Top speed and fuel of every lap, and the best one, once all points are in.
void finish(SessionLaps& s) {
  for (Lap& l : s.Laps) lapFigures(s, l);
  Lap* best = nullptr;
  for (Lap& l : s.Laps) {
    if (l.Kind() == LapKind::kComplete && l.Timed() && !l.Invalid() && (best == nullptr || l.TimeMs < best->TimeMs)) {
      best = &l;
    }
  }
  if (best != nullptr) best->Best = true;
}

// One file to read, as named.
struct Input {
  std::string path;
  std::string token;  // safe for a file name
  int64_t startNanos = 0;
  bool named = false;  // the name is in the spool's form
};

// Reads the records of one session's files into laps.
class SessionReader {
 public:
  // names: the session names in use, every file group's included; a
  // restart found here takes the next one the service's rule gives.
  // laps: follows each lap as it ends; then only the points of the last
  // laps are kept.
  SessionReader(std::string name, std::set<std::string>& names, RowSink* rows,
                const std::function<void(SessionLaps&&)>& done, const std::function<void(const std::string&)>& note,
                LapSink* laps = nullptr)
      : baseName_(std::move(name)), names_(names), rows_(rows), laps_(laps), done_(done), note_(note) {
    telemetry::SplitSessionKey(baseName_, baseUid_, nameGeneration_);
    begin();
  }

  // False when the file could not be read at all.
  bool ReadFile(const Input& in) {
    auto reader = spool::CaptureReader::Open(in.path);
    if (!reader) {
      note_(reader.error().text + "; skipped");
      return false;
    }
    opened_ = true;
    file_ = in.path;
    if (cur_.Files.empty() || cur_.Files.back() != in.path) cur_.Files.push_back(in.path);
    if (cur_.StartNanos == 0 && in.named) cur_.StartNanos = in.startNanos;
    late_ = 0;
    latest_ = 0;
    foreign_ = 0;
    timeBackNoted_ = false;
    spool::CaptureRecord rec;
    bool readable = true;
    for (;;) {
      if (stop_.stop_requested()) break;
      auto step = reader->Next(rec);
      if (!step) {
        note_(step.error().text + "; the records before it were used");
        readable = false;
        break;
      }
      if (*step == spool::CaptureReader::Step::kEnd) break;
      if (*step == spool::CaptureReader::Step::kCutOff) {
        const auto& c = reader->CutOff();
        note_(in.path + ": cut off at offset " + std::to_string(c.Offset) + " (the last record has " +
              std::to_string(c.Have) + " of its " + std::to_string(c.Need) +
              " bytes); the records before it were used");
        break;
      }
      if (*step == spool::CaptureReader::Step::kNotARecord) {
        const auto& c = reader->CutOff();
        note_(in.path + ": not a record at offset " + std::to_string(c.Offset) + " (" + c.Why +
              "); the records before it were used");
        break;
      }
      record(rec);
    }
    if (late_ != 0) {
      note_(in.path + ": " + std::to_string(late_) + " datagrams came out of order (up to " + seconds(latest_) +
            " late) and were left out");
    }
    if (foreign_ != 0) {
      note_(in.path + ": " + std::to_string(foreign_) + " datagrams of another session (UID " + foreignUid_ +
            ") were left out");
    }
    return readable;
  }

  // A session none of whose files could be opened holds nothing to show: it
  // is not handed on, so no page or table claims it (each file was noted).
  void Finish() {
    if (opened_) end();
  }

  void SetStop(std::stop_token stop) { stop_ = std::move(stop); }

  // One datagram as it is recorded (the service's lap history): read as if
  // it stood in a file named after the session.
  void Feed(const spool::CaptureRecord& rec) {
    opened_ = true;
    file_ = baseName_;
    record(rec);
  }

 private:
  void begin() {
    cur_ = SessionLaps{};
    if (run_ == 1) {
      cur_.Name = baseName_;
    } else {
      // Named as the service names the next start of a session ("4242-2"),
      // with the first number no other recording of it has taken.
      do {
        telemetry::AssignSessionKey(cur_.Name, baseUid_, ++nameGeneration_);
      } while (!names_.insert(cur_.Name).second);
    }
    if (!file_.empty() && laps_ == nullptr) cur_.Files.push_back(file_);
    cur_.FirstAtMs = cur_.LastAtMs = haveMilli_ ? lastMilli_ : 0;
    handedOn_ = 0;
    haveNewest_ = false;
    generation_ = state_.SessionGeneration;
  }

  void end() {
    cur_.TrackName = state_.TrackName;
    cur_.SessionType = state_.SessionType;
    cur_.HasLapData = sawLapData_;
    if (!sawLapData_ && run_ == 1) {
      std::string where = cur_.Files.empty() ? baseName_ : cur_.Files.front();
      if (cur_.Files.size() > 1) where += " and " + std::to_string(cur_.Files.size() - 1) + " more";
      note_(where + ": session " + cur_.Name + " holds no Lap Data, so it has no laps");
    }
    finish(cur_);
    if (laps_ != nullptr) handOn(cur_.Laps.size());
    done_(std::move(cur_));
  }

  // The session starts again in this datagram: what follows is a session of its own.
  void restart(const std::string& why, uint64_t offset) {
    end();
    ++run_;
    begin();
    // The car starts again too (a full tank, new tyres): nothing the game
    // said before the restart describes it, whether or not the decoder
    // counted a new generation.
    sent_.reset();
    note_(file_ + ": " + why + " at offset " + std::to_string(offset) + ": the session restarts there; its laps " +
          "from there on are listed as session " + cur_.Name);
  }

  void rewind(double to, uint64_t offset) {
    note_(file_ + ": session time goes back from " + seconds(newest_) + " to " + seconds(to) + " at offset " +
          std::to_string(offset) + " (a flashback); what was recorded after " + seconds(to) + " is replaced");
    // The game plays on from the moment it went back to, that moment
    // included: what was recorded at it is replaced too, or its row would
    // stand twice.
    auto& pts = cur_.Points;
    while (!pts.empty() && static_cast<double>(pts.back().SessionTime) >= to) pts.pop_back();
    auto& laps = cur_.Laps;
    while (!laps.empty() && laps.back().StartTime >= to) laps.pop_back();
    if (!laps.empty()) {
      Lap& l = laps.back();
      l.EndSeen = false;
      l.TimeMs = 0;
      if (l.InvalidFrom > to) l.InvalidFrom = std::numeric_limits<double>::infinity();
      // Its figures are worked out again from the points it keeps.
      l.TopSpeed = 0;
      l.FuelUsed = std::numeric_limits<double>::quiet_NaN();
    }
    if (rows_ != nullptr) rows_->Rewind(cur_, pts.size());
    // The lap gone back into is open again: what was handed on of it, and of
    // the laps after it, no longer holds.
    if (const size_t open = laps.empty() ? 0 : laps.size() - 1; laps_ != nullptr && open < handedOn_) {
      laps_->LapsDropped(cur_, laps.empty() ? 0 : laps.back().Number);
      handedOn_ = open;
    }
    // The game puts the car back as it was at that moment, but the live state
    // holds only the newest values, those of the abandoned stretch: so the
    // car's values start afresh, as after a restart. Each is known again once
    // the game sends its packet type (a frame or so later); until then a row
    // leaves it empty rather than carry fuel, wear or energy never driven.
    sent_.reset();
  }

  void record(const spool::CaptureRecord& rec) {
    if (haveMilli_ && rec.UnixMilli < lastMilli_ && !timeBackNoted_) {
      timeBackNoted_ = true;
      note_(file_ + ": receive times go back " + seconds(static_cast<double>(lastMilli_ - rec.UnixMilli) / 1000) +
            " at offset " + std::to_string(rec.Offset) + " (the clock was set back?); records are taken in file order");
    }
    haveMilli_ = true;
    lastMilli_ = rec.UnixMilli;
    if (cur_.FirstAtMs == 0) cur_.FirstAtMs = rec.UnixMilli;
    cur_.LastAtMs = rec.UnixMilli;

    auto header = telemetry::parseHeader(rec.Payload);
    if (!header) return;  // not telemetry: the decoder would only count it
    const auto& h = *header;
    if (uid_.empty()) {
      uid_ = h.SessionUID.str();
    } else if (h.SessionUID != std::string_view(uid_)) {
      if (foreign_++ == 0) foreignUid_ = h.SessionUID.str();
      return;
    }
    const double t = h.SessionTime;
    if (!std::isfinite(t)) return;
    if (haveNewest_ && t < newest_) {
      const double back = newest_ - t;
      if (back < kLateWithin) {
        ++late_;
        latest_ = std::max(latest_, back);
        return;
      }
      if (t < kRestartBelow) {
        restart("session time goes back from " + seconds(newest_) + " to " + seconds(t), rec.Offset);
      } else {
        rewind(t, rec.Offset);
      }
    } else if (haveNewest_ && t - newest_ > kGapOver) {
      note_(file_ + ": " + seconds(t - newest_) + " of the session are missing before offset " +
            std::to_string(rec.Offset));
      if (!cur_.Laps.empty()) cur_.Laps.back().Gap = true;
    }
    haveNewest_ = true;
    newest_ = t;

    if (!telemetry::applyPacket(state_, rec.Payload, base::WallTime::FromUnixNanos(rec.UnixMilli * 1'000'000)).ok()) {
      return;
    }
    if (state_.SessionGeneration != generation_) {
      // The decoder saw a new generation (a restart or a new track) that the
      // session time alone did not show. Even with nothing read yet, what
      // came before it describes the car's previous start.
      if (!cur_.Laps.empty() || !cur_.Points.empty()) restart("a new generation of the session begins", rec.Offset);
      generation_ = state_.SessionGeneration;
      sent_.reset();
    }
    sent_.set(h.PacketID);
    switch (static_cast<PacketId>(h.PacketID)) {
      case PacketId::kLapData:
        sawLapData_ = true;
        lapData(t, rec.Offset);
        break;
      case PacketId::kCarTelemetry:
        telemetry(t);
        break;
      default:
        break;
    }
  }

  void open(int number, double t) {
    Lap l;
    l.Number = number;
    l.StartSeen = state_.LapTimeMS <= kStartWithinMs;
    l.OutLap = state_.PitStatus != 0;
    l.StartTime = t;
    if (state_.LapInvalid) l.InvalidFrom = t;
    l.FirstPoint = cur_.Points.size();
    cur_.Laps.push_back(l);
  }

  void lapData(double t, uint64_t offset) {
    if (state_.Lap <= 0 || state_.Lap > 255) return;  // no lap yet
    const int n = static_cast<int>(state_.Lap);
    if (cur_.Laps.empty()) {
      open(n, t);
      return;
    }
    Lap& l = cur_.Laps.back();
    if (n == l.Number) {
      if (state_.LapInvalid && !l.Invalid()) l.InvalidFrom = t;
      return;
    }
    if (n < l.Number) {
      restart("the lap number falls back from " + std::to_string(l.Number) + " to " + std::to_string(n), offset);
      sent_.set(static_cast<size_t>(PacketId::kLapData));  // this datagram is the restart's first
      open(n, t);
      return;
    }
    if (n == l.Number + 1) {
      l.EndSeen = true;
      l.TimeMs = static_cast<uint32_t>(std::clamp<int64_t>(state_.LastLapTimeMS, 0, UINT32_MAX));
    } else {
      note_(file_ + ": " +
            (n == l.Number + 2 ? "lap " + std::to_string(l.Number + 1) + " is"
                               : "laps " + std::to_string(l.Number + 1) + " to " + std::to_string(n - 1) + " are") +
            " not in the recording (the lap number moves from " + std::to_string(l.Number) + " to " +
            std::to_string(n) + " at offset " + std::to_string(offset) + ")");
    }
    open(n, t);
  }

  void telemetry(double t) {
    if (cur_.Laps.empty()) return;  // rows belong to a lap
    const auto known = [&](PacketId from, double v) {
      return sent_.test(static_cast<size_t>(from)) ? static_cast<float>(v) : std::numeric_limits<float>::quiet_NaN();
    };
    TracePoint p;
    p.SessionTime = static_cast<float>(t);
    p.LapDistance = known(PacketId::kLapData, state_.LapDistance);
    p.Throttle = static_cast<float>(state_.Throttle);
    p.Brake = static_cast<float>(state_.Brake);
    p.Steer = static_cast<float>(state_.Steer);
    p.WorldX = known(PacketId::kMotion, state_.WorldX);
    p.WorldZ = known(PacketId::kMotion, state_.WorldZ);
    p.Fuel = known(PacketId::kCarStatus, state_.FuelInTank);
    p.LapTimeMs = sent_.test(static_cast<size_t>(PacketId::kLapData))
                      ? static_cast<uint32_t>(std::clamp<int64_t>(state_.LapTimeMS, 0, UINT32_MAX))
                      : 0;
    p.Speed = static_cast<uint16_t>(std::clamp<int64_t>(state_.Speed, 0, UINT16_MAX));
    p.Rpm = static_cast<uint16_t>(std::clamp<int64_t>(state_.RPM, 0, UINT16_MAX));
    p.Gear = static_cast<int8_t>(std::clamp<int64_t>(state_.Gear, -1, 8));
    cur_.Points.push_back(p);
    if (rows_ != nullptr) rows_->Row(cur_, state_, sent_);
    // The newest lap's first point: the laps before it are known in full.
    if (laps_ != nullptr && cur_.Laps.size() > 1 && cur_.Laps.back().FirstPoint + 1 == cur_.Points.size()) {
      handOn(cur_.Laps.size() - 1);
    }
  }

  // Hands on the laps before upTo not yet handed on. Followed live, the
  // points before the last of them go: a flashback goes back seconds, not
  // laps, so the lap in force and the one before it are all it can reopen.
  void handOn(size_t upTo) {
    cur_.TrackName = state_.TrackName;
    cur_.SessionType = state_.SessionType;
    for (; handedOn_ < upTo; ++handedOn_) {
      Lap& l = cur_.Laps[handedOn_];
      lapFigures(cur_, l);
      const auto [first, end] = cur_.PointsOf(l);
      laps_->LapDone(cur_, l, std::span<const TracePoint>(cur_.Points).subspan(first, end - first));
    }
    if (upTo == 0 || upTo >= cur_.Laps.size()) return;
    const size_t drop = cur_.Laps[upTo - 1].FirstPoint;
    if (drop == 0) return;
    cur_.Points.erase(cur_.Points.begin(), cur_.Points.begin() + static_cast<std::ptrdiff_t>(drop));
    for (Lap& l : cur_.Laps) l.FirstPoint = l.FirstPoint >= drop ? l.FirstPoint - drop : 0;
  }

  std::string baseName_;
  std::set<std::string>& names_;
  std::string_view baseUid_;    // of baseName_: the game's session uid
  int64_t nameGeneration_ = 1;  // of the newest name given
  RowSink* rows_;
  LapSink* laps_;
  size_t handedOn_ = 0;  // the laps of cur_ handed on to laps_, a prefix
  std::stop_token stop_;
  const std::function<void(SessionLaps&&)>& done_;
  const std::function<void(const std::string&)>& note_;

  telemetry::LiveState state_;  // one decoder state through all the session's files, as the service keeps it
  SentTypes sent_;              // which of state_'s values describe the car as it is now
  SessionLaps cur_;
  int run_ = 1;
  bool opened_ = false;  // a file of the session could be opened
  int64_t generation_ = 0;
  std::string uid_;
  bool sawLapData_ = false;
  bool haveNewest_ = false;
  double newest_ = 0;  // the newest session time of this run
  bool haveMilli_ = false;
  int64_t lastMilli_ = 0;

  // Of the file being read.
  std::string file_;
  uint64_t late_ = 0;
  double latest_ = 0;
  uint64_t foreign_ = 0;
  std::string foreignUid_;
  bool timeBackNoted_ = false;
};

std::string stemOf(std::string_view path) {
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  for (std::string_view ext : {spool::kOpenSuffix, spool::kCaptureExt}) {
    if (path.ends_with(ext)) path.remove_suffix(ext.size());
  }
  return std::string(path);
}

// The same file named twice is read once.
std::string identity(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

}  // namespace

ReadResult ReadLaps(const std::vector<std::string>& files, RowSink* rows,
                    const std::function<void(SessionLaps&&)>& done, const std::function<void(const std::string&)>& note,
                    std::stop_token stop) {
  // Sessions in the order of their first recording; within one, files in the
  // order of their start times. Unnamed files follow, as given.
  std::vector<Input> inputs;
  std::set<std::string> seen;
  for (const auto& f : files) {
    if (!seen.insert(identity(f)).second) {
      note(f + ": named more than once; read once");
      continue;
    }
    Input in;
    in.path = f;
    std::string token;
    in.named = spool::ParseCaptureName(f, token, in.startNanos);
    in.token = spool::safeName(in.named ? token : stemOf(f));
    inputs.push_back(std::move(in));
  }
  std::map<std::string, std::vector<Input>> named;
  std::vector<std::vector<Input>> groups;
  for (auto& in : inputs) {
    if (in.named) {
      named[in.token].push_back(in);
    } else {
      groups.push_back({in});
    }
  }
  std::vector<std::vector<Input>> ordered;
  for (auto& [token, list] : named) {
    std::stable_sort(list.begin(), list.end(),
                     [](const Input& a, const Input& b) { return a.startNanos < b.startNanos; });
    ordered.push_back(std::move(list));
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.front().startNanos < b.front().startNanos; });
  ordered.insert(ordered.end(), groups.begin(), groups.end());

  ReadResult result;
  // Every recorded session's name is taken before any is read, so that a
  // restart found inside one never takes the name of another.
  std::set<std::string> names;
  for (const auto& [token, list] : named) names.insert(token);
  for (const auto& group : ordered) {
    // Two unnamed files with one stem, or a stem that is also a token, still
    // get outputs of their own.
    std::string name = group.front().token;
    if (!group.front().named) {
      for (int k = 2; !names.insert(name).second; ++k) name = group.front().token + "_" + std::to_string(k);
    }
    if (stop.stop_requested()) break;
    SessionReader reader(name, names, rows, done, note);
    reader.SetStop(stop);
    for (const auto& in : group) {
      if (!reader.ReadFile(in)) result.SomeUnreadable = true;
    }
    reader.Finish();
  }
  return result;
}

struct LapFollower::Impl {
  explicit Impl(LapSink& s) : sink(s) {}
  // The sessions followed at once; one more ends the one longest unheard.
  // The game plays one session at a time: more is a session that comes back
  // after others, which ReadLaps reads as one and this as two.
  static constexpr size_t kSessions = 4;
  struct Followed {
    std::string token;
    std::unique_ptr<SessionReader> reader;
    uint64_t offset = 0;  // as if in one file, for its notes
  };
  LapSink& sink;
  std::set<std::string> names;     // every session named, a restart's too
  std::vector<Followed> followed;  // the most recently heard last
  const std::function<void(SessionLaps&&)> done = [](SessionLaps&&) {};
  // What a reader says of odd records is for a person reading files; live,
  // the capture holds the same and rozi-cap says it.
  const std::function<void(const std::string&)> note = [](const std::string&) {};
};

LapFollower::LapFollower(LapSink& sink) : impl_(std::make_unique<Impl>(sink)) {}
LapFollower::~LapFollower() = default;

void LapFollower::Record(std::string_view session, int64_t unixMilli, std::span<const uint8_t> datagram) {
  auto& f = impl_->followed;
  // As the spool names the capture, and ReadLaps the session of its files.
  const std::string token = spool::safeName(spool::CaptureSessionOf(session));
  auto it = std::find_if(f.begin(), f.end(), [&](const Impl::Followed& x) { return x.token == token; });
  if (it == f.end()) {
    if (f.size() == Impl::kSessions) {
      f.front().reader->Finish();
      f.erase(f.begin());
    }
    impl_->names.insert(token);
    f.push_back(
        {token, std::make_unique<SessionReader>(token, impl_->names, nullptr, impl_->done, impl_->note, &impl_->sink)});
    it = f.end() - 1;
  } else if (it != f.end() - 1) {
    std::rotate(it, it + 1, f.end());
    it = f.end() - 1;
  }
  spool::CaptureRecord rec;
  rec.Offset = it->offset;
  rec.UnixMilli = unixMilli;
  rec.Payload = datagram;
  it->offset += spool::kRecordHeaderSize + datagram.size();
  it->reader->Feed(rec);
}

void LapFollower::FinishAll() {
  for (auto& x : impl_->followed) x.reader->Finish();
  impl_->followed.clear();
}

}  // namespace rozi::laps
