// rozi-cap report: one self-contained HTML page per session
// (lapdocs::ReportPage), written to a file of its own.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/file_ops.hpp"
#include "base/flags.hpp"
#include "cap/cap.hpp"
#include "cap/history_source.hpp"
#include "lapdocs/lapdocs.hpp"
#include "laps/laps.hpp"

namespace rozi::cap {

namespace {

// Written whole under a temporary name and then renamed (base::AtomicReplace),
// so a page is never seen half written; an error text, or empty. Readable by
// all, as a page one opens in a browser or hands on.
std::string writePage(const std::string& path, const std::string& html) {
  const auto st = base::AtomicReplace(path, html, {.Mode = 0644});
  return st ? "" : st.error().text;
}

// Writes each session's page as soon as the session is read, so that what is
// held does not grow with the number of sessions: a crafted capture can hold
// any number of restarts. A page is named after its session only when there
// are several, which is known once a second one shows; until then the first
// page waits in memory, the one page ever held beside the newest.
class PageWriter {
 public:
  explicit PageWriter(std::string to) : to_(std::move(to)) {}

  void Add(const laps::SessionLaps& s) {
    if (++pages_ == 1) {
      firstName_ = s.Name;
      first_ = lapdocs::ReportPage(s);
      return;
    }
    if (pages_ == 2) {
      write(first_, &firstName_);
      std::string().swap(first_);
    }
    write(lapdocs::ReportPage(s), &s.Name);
  }

  // Writes the page of a lone session, which has the name asked for.
  void Finish() {
    if (pages_ == 1) write(first_, nullptr);
  }

  size_t Pages() const { return pages_; }
  bool Failed() const { return failed_; }

 private:
  // session: the name put into the page's file name; null for a lone session's.
  void write(const std::string& html, const std::string* session) {
    std::string path = to_;
    if (session != nullptr) {
      const bool html5 = path.size() > 5 && path.ends_with(".html");
      path.insert(html5 ? path.size() - 5 : path.size(), "-" + *session);
    }
    if (const std::string e = writePage(path, html); !e.empty()) {
      Note(e);
      failed_ = true;
      return;
    }
    std::printf("wrote %s\n", path.c_str());
  }

  std::string to_;
  size_t pages_ = 0;
  std::string firstName_;
  std::string first_;  // the first page, until a second session shows or the reading ends
  bool failed_ = false;
};

}  // namespace

int reportCommand(const std::vector<std::string>& args) {
  std::vector<std::string> files, flagArgs;
  if (const auto status = SplitArgs(args, files, flagArgs)) return *status;
  base::FlagSet flags("rozi-cap report");
  const std::string& to = flags.Define("o", "", "the HTML file to write; with several sessions, one per session");
  const std::string& session =
      flags.Define("session", "", "the session of the lap history to report, in place of FILEs");
  const std::string& historyPath = flags.Define("history", "", "the lap history (default: the configured spool's)");
  if (const auto o = flags.Parse(flagArgs); o != base::FlagSet::Outcome::kOk) {
    return o == base::FlagSet::Outcome::kHelp ? 0 : 2;
  }
  if (to.empty()) {
    printUsageError("report needs -o FILE.html");
    return 2;
  }
  if (!session.empty()) {
    if (!files.empty()) {
      printUsageError("report reads FILEs or -session KEY, not both");
      return 2;
    }
    auto s = lapdocs::ReadHistorySession(historyPath.empty() ? DefaultHistoryPath() : historyPath, session, true);
    if (!s) {
      Note(s.error().text);
      return 1;
    }
    PageWriter pages(to);
    pages.Add(*s);
    pages.Finish();
    return pages.Failed() ? 1 : 0;
  }
  if (files.empty()) {
    printUsageError("report needs at least one FILE");
    return 2;
  }
  // Pages are made and written as sessions are read, so the points of only
  // one session and at most two pages are held at a time.
  PageWriter pages(to);
  const auto result = laps::ReadLaps(
      files, nullptr, [&](laps::SessionLaps&& s) { pages.Add(s); }, Note);
  pages.Finish();
  if (pages.Pages() == 0) {
    Note("no session to report");
    return 1;
  }
  return result.SomeUnreadable || pages.Failed() ? 1 : 0;
}

}  // namespace rozi::cap
