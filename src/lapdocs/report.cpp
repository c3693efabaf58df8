// The HTML report of a session (lapdocs.hpp): one self-contained page. No
// script and nothing from outside (fonts, styles, images): it opens from a
// USB stick on any machine. The lap table, then speed, throttle and brake of
// the best and the last complete lap drawn over lap distance as inline SVG,
// one over the other, and the track outline from the world positions.
#include "lapdocs/lapdocs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "laps/laps.hpp"
#include "webassets/web_assets.hpp"

namespace rozi::lapdocs {

namespace {

// The page's own rules; its colours are the dashboard's (palette()).
constexpr std::string_view kStyle = R"(
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--text);font-family:Inter,ui-sans-serif,system-ui,sans-serif;font-size:14px;line-height:1.4}
header{padding:18px 24px;display:flex;flex-wrap:wrap;gap:16px;align-items:flex-end;justify-content:space-between;border-bottom:1px solid var(--line)}
h1{margin:2px 0 0;font-size:26px;font-weight:800;letter-spacing:-.01em}
.caption{color:var(--muted);text-transform:uppercase;font-size:11px;font-weight:700;letter-spacing:.08em;margin:0 0 10px}
.sub{color:var(--muted);margin-top:4px}
.figures{display:flex;gap:28px}
.figure .value{font-size:22px;font-weight:800;font-variant-numeric:tabular-nums}
main{padding:20px 24px;display:grid;grid-template-columns:minmax(0,1.25fr) minmax(0,1fr);gap:16px;max-width:1400px;align-items:start}
.panel{background:var(--panel);border:1px solid var(--line);border-radius:10px;padding:16px;overflow-x:auto}
.wide{grid-column:1/-1}
table{width:100%;border-collapse:collapse;font-variant-numeric:tabular-nums}
th{white-space:nowrap;color:var(--muted);font-size:11px;text-transform:uppercase;letter-spacing:.08em;text-align:left;font-weight:700;padding:6px 8px;border-bottom:1px solid var(--line)}
td{padding:6px 8px;border-bottom:1px solid #1a222b}
td.num,th.num{text-align:right}
tr.best td{color:var(--green);font-weight:700}
tr.last td:first-child{box-shadow:inset 3px 0 var(--blue)}
td.no{color:var(--red)}
td.note{color:var(--muted)}
tr.best td.note{color:var(--green)}
.legend{display:flex;gap:18px;color:var(--muted);margin:-4px 0 8px}
.key{display:inline-block;width:18px;height:3px;border-radius:2px;vertical-align:middle;margin-right:6px}
svg{display:block;width:100%;height:auto}
svg text{fill:var(--muted);font-size:11px;font-family:inherit}
.grid line{stroke:#1d2630;stroke-width:1}
.empty{color:var(--muted)}
footer{padding:0 24px 24px;color:var(--muted);font-size:12px}
@media (max-width:850px){main{grid-template-columns:1fr}}
@media (max-width:480px){header,main{padding-left:12px;padding-right:12px}.panel{padding:12px}.figures{gap:18px}th,td{padding:6px 5px}td.note{min-width:9em}}
)";

// These are variables of the dashboard's palette, so they take their colour from the rule that
// palette() puts in the page. The curves and the legend use the same two, which is what ties a
// legend entry to its line.
constexpr std::string_view kBestColour = "var(--green)";
constexpr std::string_view kLastColour = "var(--blue)";

// The dashboard's palette, its ":root" rule, taken from the dashboard's own
// style sheet as built into the programs: one set of colours for both.
std::string_view palette() {
  const webassets::WebFile* css = webassets::FindWebFile("styles.css");
  // Without the style sheet, or without the rule in it, the result is empty and the page is still
  // made, only without the palette's variables.
  if (css == nullptr) return {};
  const std::string_view body = css->body;
  const size_t from = body.find(":root");
  // A missing ":root" is passed on as npos, so the one test below covers both searches. The rule
  // ends at the first closing brace, so it must not hold nested braces.
  const size_t to = from == std::string_view::npos ? from : body.find('}', from);
  if (to == std::string_view::npos) return {};
  // The + 1 keeps the closing brace. In "a{}:root{--x:1}" from is 3 and to is 14, which gives the
  // 12 characters of the rule. The result is a view into the built-in file, not a copy.
  return body.substr(from, to + 1 - from);
}

// Works byte by byte. The bytes of a multi-byte UTF-8 character match none of the cases and pass
// through unchanged. Double quotes are replaced too, so the result also fits an attribute in
// double quotes, but not one in single quotes.
void escape(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

// The same as escape, as a value for use inside a concatenation.
std::string esc(std::string_view text) {
  std::string out;
  escape(out, text);
  return out;
}

// One decimal is a tenth of a viewBox unit, which is fine enough for drawing and keeps the long
// point lists short. The decimal point does not depend on the locale, as SVG needs.
void coord(std::string& out, double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  out.append(buf, r.ptr);
}

// A lap's points on the way round, thinned to at most one per step of lap
// distance: a chart needs no more than its width holds.
std::vector<const laps::TracePoint*> thinned(const laps::SessionLaps& s, const laps::Lap& l, double step) {
  std::vector<const laps::TracePoint*> out;
  const auto [first, end] = s.PointsOf(l);
  // The smallest lap distance the next point may have. It only grows, so the kept points run
  // forward even if the recorded distance jumps back.
  double next = 0;
  for (size_t i = first; i < end; ++i) {
    const laps::TracePoint& p = s.Points[i];
    // With a step of 4, the distances 0, 2, 5, 8 and 9.5 keep 0, 5 and 9.5: after 0 the next may
    // come at 4, after 5 at 9. NaN and negative distances are dropped as well.
    if (!std::isfinite(p.LapDistance) || p.LapDistance < 0 || p.LapDistance < next) continue;
    // The pointers lead into s.Points, so they hold only while that vector is left unchanged.
    out.push_back(&p);
    next = p.LapDistance + step;
  }
  return out;
}

// A lap to draw and its colour. The lap is borrowed from the session, which must outlive the
// series.
struct Series {
  const laps::Lap* lap;
  std::string_view colour;
};

// One chart: value over lap distance for each series, with a grid.
void chart(std::string& out, const laps::SessionLaps& s, const std::vector<Series>& series, const char* title,
           const char* unit, double top, double (*value)(const laps::TracePoint&), double length) {
  // The plot area is 948 by 178 units, and the margins hold the labels. W and H are repeated as
  // literals in the viewBox below, so the two must be changed together. Both top and length are
  // divisors further down and must be above zero; ReportPage passes at least 100 and 500.
  constexpr double W = 1000, H = 210, left = 44, right = 8, topPad = 8, bottom = 24;
  const double pw = W - left - right, ph = H - topPad - bottom;
  out += "<section class=\"panel wide\"><h2 class=\"caption\">";
  out += title;
  out += "</h2><svg viewBox=\"0 0 1000 210\" role=\"img\" aria-label=\"";
  out += title;
  out += " over lap distance\"><g class=\"grid\">";
  for (int k = 0; k <= 4; ++k) {
    // SVG's y grows downwards, so the value 0 (k = 0) lies at y = 186 and the top value (k = 4) at
    // y = 8.
    const double y = topPad + ph * (1 - k / 4.0);
    out += "<line x1=\"" + std::to_string(static_cast<int>(left)) + "\" x2=\"" +
           std::to_string(static_cast<int>(W - right)) + "\" y1=\"";
    coord(out, y);
    out += "\" y2=\"";
    coord(out, y);
    out += "\"/><text x=\"" + std::to_string(static_cast<int>(left - 6)) + "\" y=\"";
    coord(out, y + 4);
    // The label is rounded to a whole number: with a top of 350 the lowest line above zero stands
    // for 87.5 and reads 88.
    out += "\" text-anchor=\"end\">" + std::to_string(static_cast<int>(std::lround(top * k / 4))) + "</text>";
  }
  // Keeps the labels apart on a long lap: 5900 m gets a line every 1000 m, six with the one at 0,
  // and 3500 m gets one every 500 m, eight in all.
  const double tick = length > 4000 ? 1000 : 500;
  for (double d = 0; d <= length; d += tick) {
    const double x = left + pw * d / length;
    out += "<line y1=\"" + std::to_string(static_cast<int>(topPad)) + "\" y2=\"";
    coord(out, topPad + ph);
    out += "\" x1=\"";
    coord(out, x);
    out += "\" x2=\"";
    coord(out, x);
    out += "\"/><text y=\"" + std::to_string(static_cast<int>(H - 6)) + "\" x=\"";
    coord(out, x);
    // Only the label at 0 carries the unit.
    out += "\" text-anchor=\"middle\">" + std::to_string(static_cast<int>(d)) + (d == 0 ? " m" : "") + "</text>";
  }
  out += "</g><text x=\"" + std::to_string(static_cast<int>(left + 6)) + "\" y=\"20\">";
  out += unit;
  out += "</text>";
  // The last lap under the best, wider and translucent: where the two are the
  // same, both still show.
  for (auto it = series.rbegin(); it != series.rend(); ++it) {
    const Series& line = *it;
    // The series are walked backwards, so the first in the reversed order is the last lap and the
    // best lap is drawn over it. A series on its own gets the thin line.
    out += it == series.rbegin() && series.size() > 1
               ? "<polyline fill=\"none\" stroke-width=\"4\" stroke-opacity=\"0.7\" stroke-linejoin=\"round\" "
                 "style=\"stroke:"
               : "<polyline fill=\"none\" stroke-width=\"1.8\" stroke-linejoin=\"round\" style=\"stroke:";
    out += line.colour;
    out += "\" points=\"";
    // A step of a 900th of the length leaves roughly one point per unit of the plot's width: 5 m
    // for a length of 4500 m.
    for (const laps::TracePoint* p : thinned(s, *line.lap, length / 900)) {
      // A value beyond the scale is drawn at its edge and does not run into the labels or the next
      // panel.
      const double v = std::clamp(value(*p), 0.0, top);
      coord(out, left + pw * std::min(1.0, static_cast<double>(p->LapDistance) / length));
      out += ',';
      // For 175 km/h with a top of 350, y is 8 + 178 * 0.5 = 97, half way up.
      coord(out, topPad + ph * (1 - v / top));
      out += ' ';
    }
    out += "\"/>";
  }
  out += "</svg></section>";
}

// The track seen from above, from the world positions of one lap.
void outline(std::string& out, const laps::SessionLaps& s, const laps::Lap* lap) {
  out += "<section class=\"panel\"><h2 class=\"caption\">Track</h2>";
  std::vector<const laps::TracePoint*> pts;
  // With no lap given, pts stays empty and the fallback below takes over.
  if (lap != nullptr) pts = thinned(s, *lap, 4);
  // Too few points to show a shape, so every point of the session is used instead, in stored order
  // and unthinned, including those without a lap distance.
  if (pts.size() < 3) {
    pts.clear();
    for (const laps::TracePoint& p : s.Points) pts.push_back(&p);
  }
  // A point from before the first Motion since a restart or a flashback has
  // no position of its own.
  std::erase_if(pts, [](const laps::TracePoint* p) { return !std::isfinite(p->WorldX) || !std::isfinite(p->WorldZ); });
  // Starting from the opposite infinities, the first point sets all four bounds.
  double minX = INFINITY, maxX = -INFINITY, minZ = INFINITY, maxZ = -INFINITY;
  for (const laps::TracePoint* p : pts) {
    minX = std::min(minX, static_cast<double>(p->WorldX));
    maxX = std::max(maxX, static_cast<double>(p->WorldX));
    minZ = std::min(minZ, static_cast<double>(p->WorldZ));
    maxZ = std::max(maxZ, static_cast<double>(p->WorldZ));
  }
  // The larger of the two extents sets one scale for both axes, so the track keeps its
  // proportions.
  const double span = std::max(maxX - minX, maxZ - minZ);
  // Tested again because points without a position have been removed since. A span of zero means
  // that all points lie on one spot, and the scale below would divide by it.
  if (pts.size() < 3 || !std::isfinite(span) || span <= 0) {
    out += "<p class=\"empty\">No positions were recorded.</p></section>";
    return;
  }
  constexpr double size = 400, pad = 16;
  // A track 1840 wide and 920 high gets the scale 368 / 1840 = 0.2. It fills the width, so ox is
  // 16, and it is 184 units high, so oz is 16 + (368 - 184) / 2 = 108, which centres it.
  const double scale = (size - 2 * pad) / span;
  const double ox = pad + ((size - 2 * pad) - (maxX - minX) * scale) / 2;
  const double oz = pad + ((size - 2 * pad) - (maxZ - minZ) * scale) / 2;
  // North up: the world's z grows towards the top of the picture.
  auto px = [&](const laps::TracePoint* p) { return ox + (static_cast<double>(p->WorldX) - minX) * scale; };
  // Subtracting from size turns the picture the right way up: in the example above the smallest z
  // lands at 292 and the largest at 108.
  auto pz = [&](const laps::TracePoint* p) { return size - (oz + (static_cast<double>(p->WorldZ) - minZ) * scale); };
  out +=
      "<svg viewBox=\"0 0 400 400\" role=\"img\" aria-label=\"track outline\" style=\"max-width:440px;margin:auto\">";
  out += "<polyline fill=\"none\" style=\"stroke:var(--line)\" stroke-width=\"12\" stroke-linejoin=\"round\" points=\"";
  // The point list is built once and written twice: as a wide band in the line colour, then as a
  // thin line on top of it.
  std::string line;
  for (const laps::TracePoint* p : pts) {
    coord(line, px(p));
    line += ',';
    coord(line, pz(p));
    line += ' ';
  }
  out += line;
  out +=
      "\"/><polyline fill=\"none\" style=\"stroke:var(--text)\" stroke-width=\"2\" stroke-linejoin=\"round\" points=\"";
  out += line;
  out += "\"/><circle r=\"6\" style=\"fill:var(--green)\" cx=\"";
  // At least three points are left here, so front() is there to be read.
  coord(out, px(pts.front()));
  out += "\" cy=\"";
  coord(out, pz(pts.front()));
  out += "\"/></svg><p class=\"empty\">The green dot is where the lap begins.</p></section>";
}

}  // namespace

// Builds the page from top to bottom into one string. Text from the session and madeBy go through
// escape or esc; the labels, titles and style rules are constants or built-in text and are
// appended as they are. Keep to this when adding a field.
std::string ReportPage(const laps::SessionLaps& s, std::string_view madeBy) {
  // Either may be null, and both may be the same lap; the code below handles each of these cases.
  const laps::Lap* best = s.Best();
  const laps::Lap* last = s.LastComplete();
  std::string out;
  // Room for the long point lists, to save repeated growth. It is no limit: the string grows past
  // it if needed.
  out.reserve(256 * 1024);
  out +=
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  // The escaped bytes are the UTF-8 form of a dash, which escape leaves alone.
  escape(out, (s.TrackName.empty() ? std::string("Laps") : s.TrackName) + " \xE2\x80\x94 session " + s.Name);
  out += "</title><style>";
  out += palette();
  out += kStyle;
  out += "</style></head><body><header><div><div class=\"caption\">Veltrak Rozi \xC2\xB7 lap report</div><h1>";
  escape(out, s.TrackName.empty() ? std::string("Track not known") : s.TrackName);
  out += "</h1><div class=\"sub\">";
  std::string sub = s.SessionType.empty() ? "" : s.SessionType + " \xC2\xB7 ";
  sub += "session " + s.Name;
  if (s.StartNanos != 0) sub += " \xC2\xB7 " + StartText(s);
  escape(out, sub);
  out += "</div></div><div class=\"figures\">";
  // Both figures run over every lap: timed counts invalid laps that have a time, and top includes
  // laps that are not drawn below. It stays 0 without telemetry, which is shown as "-".
  size_t timed = 0;
  int top = 0;
  for (const laps::Lap& l : s.Laps) {
    if (l.Timed()) ++timed;
    top = std::max(top, l.TopSpeed);
  }
  // Only the value is escaped, so label has to be plain text of the program's own.
  auto figure = [&](const char* label, const std::string& value) {
    out += "<div class=\"figure\"><div class=\"caption\">";
    out += label;
    out += "</div><div class=\"value\">";
    escape(out, value);
    out += "</div></div>";
  };
  figure("best lap", best != nullptr ? laps::FormatLapTime(best->TimeMs) : "-");
  figure("timed laps", std::to_string(timed));
  figure("top speed", top > 0 ? std::to_string(top) + " km/h" : "-");
  out += "</div></header><main>";

  out += "<section class=\"panel\"><h2 class=\"caption\">Laps</h2>";
  if (s.Laps.empty()) {
    out += s.HasLapData ? "<p class=\"empty\">No lap was recorded.</p>"
                        : "<p class=\"empty\">The recording holds no Lap Data, so it shows no laps.</p>";
  } else {
    out +=
        "<table><thead><tr><th class=\"num\">Lap</th><th>Time</th><th>Valid</th><th class=\"num\">Top speed</th>"
        "<th class=\"num\">Fuel used</th><th></th></tr></thead><tbody>";
    for (const laps::Lap& l : s.Laps) {
      const LapCells c = CellsOf(l);
      out += "<tr";
      // Best is tested first, so a lap that is both best and last is marked as best alone. The
      // test for last compares addresses, which works because last points at an element of s.Laps.
      if (l.Best) {
        out += " class=\"best\"";
      } else if (&l == last) {
        out += " class=\"last\"";
      }
      // The last complete lap has its own note in place of the one from CellsOf, unless it is the
      // best, which keeps "best".
      out += "><td class=\"num\">" + esc(c.Lap) + "</td><td>" + esc(c.Time) + "</td><td" +
             (l.Invalid() ? " class=\"no\"" : "") + ">" + esc(c.Valid) + "</td><td class=\"num\">" + esc(c.TopSpeed) +
             "</td><td class=\"num\">" + esc(c.Fuel) + "</td><td class=\"note\">" +
             esc(&l == last && !l.Best ? "last complete lap" : c.Note) + "</td></tr>";
    }
    out += "</tbody></table>";
  }
  out += "</section>";
  // The best lap is preferred for the outline, then the last complete one. With neither, outline
  // receives null and falls back on all the points.
  outline(out, s, best != nullptr ? best : last);

  std::vector<Series> series;
  // The best lap must go in first, because chart draws the series in reverse and the first ends up
  // on top. A lap that is both is added only once.
  if (best != nullptr) series.push_back({best, kBestColour});
  if (last != nullptr && last != best) series.push_back({last, kLastColour});
  if (series.empty()) {
    out +=
        "<section class=\"panel wide\"><p class=\"empty\">No lap was recorded whole and timed, so there are no "
        "traces to compare.</p></section>";
  } else {
    // The longest distance of either lap, so both are drawn on the same axis and a place on the
    // track has the same x in each.
    double length = 0;
    for (const Series& line : series) {
      const auto [first, end] = s.PointsOf(*line.lap);
      for (size_t i = first; i < end; ++i) {
        if (std::isfinite(s.Points[i].LapDistance)) {
          length = std::max(length, static_cast<double>(s.Points[i].LapDistance));
        }
      }
    }
    // Rounded up to the next 100 m: 5807.3 gives 5900. The minimum of 500 keeps the length above
    // zero when the laps have no trace points.
    length = std::max(500.0, std::ceil(length / 100) * 100);
    out += "<section class=\"panel wide\" style=\"padding:10px 16px\"><div class=\"legend\" style=\"margin:0\">";
    for (const Series& line : series) {
      out += "<span><span class=\"key\" style=\"background:";
      out += line.colour;
      out += "\"></span>";
      escape(out, (line.lap == best ? "best lap " : "last complete lap ") + std::to_string(line.lap->Number) + ", " +
                      laps::FormatLapTime(line.lap->TimeMs));
      out += "</span>";
    }
    if (best != nullptr && last == best) out += "<span>the last complete lap was the best</span>";
    if (best == nullptr) out += "<span>no valid complete lap, so no best</span>";
    out += "</div></section>";
    // Only the laps drawn count here, unlike the headline figure, so the scale fits the curves.
    int topSpeed = 0;
    for (const Series& line : series) topSpeed = std::max(topSpeed, line.lap->TopSpeed);
    // Rounded up to the next 50: 325 / 50 is 6.5, then 7, so the scale ends at 350. Without any
    // speed it ends at 100, which keeps chart's divisor above zero.
    const double speedTop = std::max(100.0, std::ceil(topSpeed / 50.0) * 50);
    // Each lambda captures nothing, so it converts to the plain function pointer that chart takes.
    chart(
        out, s, series, "Speed", "km/h", speedTop,
        [](const laps::TracePoint& p) { return static_cast<double>(p.Speed); }, length);
    // Throttle, like brake below, is a fraction in the trace and is drawn in percent: 0.75 becomes
    // 75 on a scale that ends at 100.
    chart(
        out, s, series, "Throttle", "%", 100,
        [](const laps::TracePoint& p) { return static_cast<double>(p.Throttle) * 100; }, length);
    chart(
        out, s, series, "Brake", "%", 100, [](const laps::TracePoint& p) { return static_cast<double>(p.Brake) * 100; },
        length);
  }
  out += "</main><footer>Made by ";
  escape(out, madeBy);
  out += " from ";
  // An empty file list marks a session from the lap history. The loop below then adds nothing.
  if (s.Files.empty()) out += "the lap history (its traces on a 5 m grid of lap distance)";
  for (size_t i = 0; i < s.Files.size(); ++i) {
    if (i != 0) out += ", ";
    std::string_view f = s.Files[i];
    // Only the name after the last slash is shown, so the page does not reveal the directories:
    // "/data/a.bin" gives "a.bin". The view is shortened, not the entry in s.Files.
    if (const auto slash = f.rfind('/'); slash != std::string_view::npos) f.remove_prefix(slash + 1);
    escape(out, f);
  }
  out += ".</footer></body></html>\n";
  return out;
}

}  // namespace rozi::lapdocs
