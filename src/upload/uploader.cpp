// The upload cycle and the two cloud ingest operations; see uploader.hpp.
#include "upload/uploader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <openssl/evp.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "spool/layout.hpp"
#include "spool/spool.hpp"

namespace rozi::upload {

namespace {

// An interval longer than this is waited as this: no one waits a century for
// an upload, and the deadline must stay within the clock's range.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimWhite(std::string_view s) {
  while (!s.empty() && isWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWhite(s.back())) s.remove_suffix(1);
  return s;
}

bool hasControlChars(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The oldest names (at most limit) of the files waiting in dir (the spool's
// rule, layout.hpp), oldest first. One pass over the directory with a
// bounded heap, so a backlog of a million files costs neither a million
// strings nor a sort of them. A missing directory holds nothing; any other
// failure to read it is reported, so that an unreadable spool does not pass
// for an empty one.
base::Result<std::vector<std::string>> listWaiting(const std::string& dir, std::string_view ext, size_t limit) {
  std::vector<std::string> names;
  auto scan = spool::ScanWaiting(dir, ext, [&](std::string_view name) {
    if (names.size() < limit) {
      names.emplace_back(name);
      std::push_heap(names.begin(), names.end());
    } else if (!names.empty() && name < std::string_view(names.front())) {
      std::pop_heap(names.begin(), names.end());
      names.back().assign(name);
      std::push_heap(names.begin(), names.end());
    }
  });
  if (!scan) return scan.error();
  std::sort_heap(names.begin(), names.end());
  return names;
}

struct Picked {
  base::UniqueFd fd;
  std::string name;
  std::string path;
};

// Opens the first of the window's names that is still a waiting file, listing
// the directory once when the window is used up. A name that has gone since
// the listing, or no longer names a waiting file, is passed over: it is not a
// failure of this cycle. The name opened stays the window's next until the
// cloud accepted it, so a failure tries the same file again next cycle. No
// file at all gives an empty result.
base::Result<std::optional<Picked>> openFirst(base::FileOps& ops, const std::string& dir, std::string_view suffix,
                                              WaitingFiles& waiting, std::atomic<uint64_t>& listings) {
  for (;;) {
    if (waiting.next >= waiting.names.size()) {
      if (waiting.listedThisCycle) return std::optional<Picked>();
      waiting.listedThisCycle = true;
      listings.fetch_add(1, std::memory_order_relaxed);
      auto names = listWaiting(dir, suffix, kWindow);
      if (!names) return names.error();
      waiting.names = std::move(*names);
      waiting.next = 0;
      continue;
    }
    const std::string& name = waiting.names[waiting.next];
    std::string path = base::JoinPath({dir, name});
    // O_NONBLOCK: a FIFO swapped in after the listing must not hang the task.
    base::UniqueFd fd(ops.Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0));
    if (!fd.valid()) {
      if (errno == ENOENT || errno == ELOOP) {
        ++waiting.next;
        continue;
      }
      return base::SysError("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::SysError("stat", path, errno);
    if (!spool::IsWaitingFile(name, st.st_mode, suffix)) {
      ++waiting.next;
      continue;
    }
    return std::optional<Picked>(Picked{std::move(fd), name, std::move(path)});
  }
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 of the file from its current position to its end, in lower-case hex.
base::Result<std::string> sha256Hex(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return base::Error{"sha256: cannot initialise"};
  bool updated = true;
  auto st = base::ReadToEnd(fd, path, [&](std::string_view piece) {
    updated = EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
    return updated;
  });
  if (!st) return st.error();
  if (!updated) return base::Error{"sha256: update failed"};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return base::Error{"sha256: final failed"};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xf]);
  }
  return hex;
}

// Deleting an accepted file. One that is gone already is what was wanted.
std::optional<base::Error> removeAccepted(base::FileOps& ops, const std::string& path) {
  if (ops.Unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return base::SysError("remove", path, errno);
}

// A refusal may quote the request back; the key must not reach lastError,
// which the local page shows.
void redactKey(const HttpRequest& req, std::string& text) {
  constexpr std::string_view kBearer = "Bearer ";
  for (const auto& [name, value] : req.Headers) {
    if (name != "Authorization" || value.size() <= kBearer.size()) continue;
    const std::string_view key = std::string_view(value).substr(kBearer.size());
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), "[redacted]");
    }
  }
}

UploadOutcome failed(base::Error err) { return UploadOutcome{false, std::move(err)}; }

// How many following names (".1", ".2", ...) a file set aside tries when its
// own is taken in rejected/.
constexpr int kAsideNameTries = 1000;

// Flushes a directory, so that a name given or taken in it survives a power cut.
std::optional<base::Error> syncDir(base::FileOps& ops, const std::string& dir) {
  const base::UniqueFd fd(ops.Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd.valid()) return base::SysError("open", dir, errno);
  if (ops.Fsync(fd.get()) != 0) return base::SysError("fsync", dir, errno);
  return std::nullopt;
}

// Moves a file the cloud refuses for good from its spool directory into
// rejected/ under its own name or, where that is taken, the first free one
// with ".N" behind it: nothing set aside earlier is ever replaced. rejected/
// is made (mode 0700) when missing, and its name flushed before anything is
// moved into it. Returns where the file went; the caller flushes the two
// directories the rename changed.
base::Result<std::string> moveAside(base::FileOps& ops, const std::string& root, const std::string& from,
                                    const std::string& name) {
  const std::string dir = spool::RejectedDirOf(root);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::SysError("mkdir", dir, errno);
  if (auto synced = syncDir(ops, root)) return std::move(*synced);
  for (int n = 0; n <= kAsideNameTries; ++n) {
    std::string to = base::JoinPath({dir, name});
    if (n > 0) to.append(".").append(std::to_string(n));
    const int err = base::ClaimName(ops, from, to);
    if (err == 0) return to;
    if (err != EEXIST) return base::SysError("rename", from + " " + to, err);
  }
  return base::Error{"rename " + from + ": every name taken in " + dir};
}

// The error text on one line, for the log.
std::string oneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
  return text;
}

// The request for a batch: the POST of its bytes, read whole into body (a
// batch is small) and its file closed before sending. The bytes sent.
base::Result<uint64_t> batchRequest(const config::Config& cfg, Picked& file, std::string& body, HttpRequest& req) {
  auto read = base::ReadAll(file.fd.get(), file.path);
  if (!read) return read.error();
  body = std::move(*read);
  file.fd.reset();
  req.Method = "POST";
  req.URL = cfg.CloudURL + "/v3/ingest/batches";
  req.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + cfg.APIKey}};
  req.BodyBytes = body;
  return body.size();
}

// The request for a capture: a PUT streamed from its file, with its digest,
// session and sequence. The file is read twice, never held: once for the
// digest, once to send it. The bytes sent.
base::Result<uint64_t> rawRequest(const config::Config& cfg, Picked& file, HttpRequest& req) {
  auto digest = sha256Hex(file.fd.get(), file.path);
  if (!digest) return digest.error();
  if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) return base::SysError("seek", file.path, errno);

  // session "__" sequence ".f1cap"; the parts go into header values, so a name
  // with a control character (a line break would start a header of its own)
  // is refused like a name without the separator.
  std::string_view stem = file.name;
  stem.remove_suffix(spool::kCaptureExt.size());
  const auto parts = spool::SplitSpoolName(stem);
  if (!parts || hasControlChars(stem)) return base::Error{"invalid raw spool name"};

  req.Method = "PUT";
  req.URL = cfg.CloudURL + "/v3/ingest/raw/" + EscapePathSegment(file.name);
  req.Headers = {{"Authorization", "Bearer " + cfg.APIKey},
                 {"Content-Type", "application/octet-stream"},
                 {"X-Veltrak-Session", std::string(parts->Session)},
                 {"X-Veltrak-Sequence", std::string(parts->Sequence)},
                 {"X-Veltrak-SHA256", std::move(*digest)}};
  req.BodyFd = file.fd.get();
  req.BodyPath = file.path;
  struct stat info {};
  return ::fstat(file.fd.get(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

}  // namespace

bool RefusesTheFile(long status) { return status == 400 || status == 413 || status == 415 || status == 422; }

std::string EscapePathSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("@-_.~$&+:=").find(c) != std::string_view::npos;
    if (keep) {
      out.push_back(c);
    } else {
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

Uploader::Uploader(config::ConfigStore& cfg, spool::Spool& sp, std::unique_ptr<HttpClient> httpClient,
                   UploaderOptions options)
    : config(cfg),
      spool(sp),
      client(std::move(httpClient)),
      ops(options.Ops != nullptr ? *options.Ops : base::SystemFileOps()) {}

void Uploader::Run(std::stop_token stop) {
  for (;;) {
    // The copy taken before the wait is the one the cycle uses, so a change
    // made during a wait applies from the cycle after it.
    const config::Config cfg = config.Get();
    const auto interval = std::min(std::chrono::milliseconds(cfg.UploadIntervalMS), kLongestWait);
    if (!base::SleepUntil(stop, std::chrono::steady_clock::now() + interval)) return;
    cycle(stop, cfg);
    // Reads the spool's pending directory events, so that a day without a
    // state request does not overflow their queue (and cost a listing).
    (void)spool.Counts();
  }
}

void Uploader::cycle(std::stop_token stop, const config::Config& cfg) {
  if (!cfg.CloudConfigured()) return;  // nothing read or sent; lastError stays
  waitingBatches.listedThisCycle = false;
  waitingRaw.listedThisCycle = false;
  for (int i = 0; i < kBatchesPerCycle; ++i) {
    UploadOutcome r = uploadOne(stop, cfg, false, waitingBatches);
    if (r.error) return setError(r.error);
    if (!r.uploaded && !r.setAside) break;
  }
  for (int i = 0; i < kRawPerCycle; ++i) {
    UploadOutcome r = uploadOne(stop, cfg, true, waitingRaw);
    if (r.error) return setError(r.error);
    if (!r.uploaded && !r.setAside) break;
  }
  setError(std::nullopt);
}

std::string Uploader::LastError() const {
  std::lock_guard lock(lastErrorMu);
  return lastError;
}

void Uploader::setError(const std::optional<base::Error>& err) {
  std::string text = err ? err->text : std::string();
  std::lock_guard lock(lastErrorMu);
  lastError.swap(text);
}

UploadOutcome Uploader::uploadOne(std::stop_token stop, const config::Config& cfg, bool raw, WaitingFiles& waiting) {
  const std::string dir = raw ? spool::RawDirOf(spool.Root()) : spool::BatchesDirOf(spool.Root());
  auto picked = openFirst(ops, dir, raw ? spool::kCaptureExt : spool::kBatchExt, waiting, listings);
  if (!picked) return failed(picked.error());
  if (!picked->has_value()) return {};
  Picked& file = **picked;

  HttpRequest req;
  std::string body;  // a batch's bytes; a capture is sent from its file
  auto bytes = raw ? rawRequest(cfg, file, req) : batchRequest(cfg, file, body, req);
  if (!bytes) return failed(bytes.error());
  req.Stop = std::move(stop);
  const auto started = std::chrono::steady_clock::now();
  long status = 0;
  auto st = doRequest(std::move(req), &status);
  stats.Record(raw, st.ok(), *bytes, std::chrono::steady_clock::now() - started);
  if (!st && RefusesTheFile(status)) {
    if (waiting.refused != file.name) {
      waiting.refused = file.name;
      waiting.refusals = 0;
    }
    if (++waiting.refusals < kRefusalsBeforeSetAside) return failed(st.error());
    file.fd.reset();
    return setAside(raw, dir, file.name, *bytes, st.error(), waiting);
  }
  waiting.refusals = 0;
  if (!st) return failed(st.error());
  file.fd.reset();
  ++waiting.next;
  auto removed = removeAccepted(ops, file.path);
  if (!removed) spool.NoteUploaded(raw, *bytes);
  return UploadOutcome{true, std::move(removed)};
}

UploadOutcome Uploader::setAside(bool raw, const std::string& dir, const std::string& name, uint64_t bytes,
                                 const base::Error& refusal, WaitingFiles& waiting) {
  const std::string path = base::JoinPath({dir, name});
  auto aside = moveAside(ops, spool.Root(), path, name);
  if (!aside) return failed(aside.error());  // stays, and is tried (and refused) again
  // Out of the waiting files from here on, whatever the flushes below say.
  ++waiting.next;
  spool.NoteSetAside(raw, bytes);
  stats.SetAside[raw ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
  base::LogLine("set aside " + name + " after " + std::to_string(waiting.refusals) + " refusals in a row, moved to " +
                *aside + ": " + oneLine(refusal.text));
  waiting.refusals = 0;
  std::optional<base::Error> synced = syncDir(ops, spool::RejectedDirOf(spool.Root()));
  if (!synced) synced = syncDir(ops, dir);
  return UploadOutcome{false, std::move(synced), true};
}

void UploadStats::Record(bool raw, bool accepted, uint64_t bytes, std::chrono::nanoseconds took) {
  const size_t kind = raw ? 1 : 0;
  (accepted ? Accepted : Failed)[kind].fetch_add(1, std::memory_order_relaxed);
  Duration.Observe(took);
  if (!accepted) return;
  BytesUploaded.fetch_add(bytes, std::memory_order_relaxed);
  LastSuccessUnixMilli.store(base::WallNow().UnixMilli(), std::memory_order_relaxed);
}

base::Status Uploader::doRequest(HttpRequest request, long* replyStatus) {
  // Keep enough to redact a key that straddles the cut, then cut.
  size_t keyLength = 0;
  for (const auto& [name, value] : request.Headers) {
    if (name == "Authorization") keyLength = value.size();
  }
  request.KeepBody = kErrorBodyLimit + keyLength;
  auto resp = client->Do(request);
  if (replyStatus != nullptr) *replyStatus = resp ? resp->Status : 0;
  if (!resp) return resp.error();
  const bool accepted = resp->Status >= 200 && resp->Status <= 299;
  if (accepted && resp->BodySent) return base::Ok();
  // "503 Service Unavailable": the reason as sent, or the standard one where
  // the server sent none (HTTP/2 has no reason phrases).
  std::string status = std::to_string(resp->Status);
  const std::string_view reason = !resp->Reason.empty() ? std::string_view(resp->Reason) : StatusText(resp->Status);
  if (!reason.empty()) status.append(" ").append(reason);
  redactKey(request, status);
  // A 2xx to a body the cloud did not take whole (it answered at the headers,
  // then closed or stopped reading) accepts nothing.
  if (accepted) return base::Error{"cloud " + status + " before the whole body was sent"};
  std::string body = resp->Body;
  redactKey(request, body);
  if (body.size() > kErrorBodyLimit) body.resize(kErrorBodyLimit);
  body = std::string(trimWhite(body));
  std::string text = "cloud ";
  text.append(status).append(": ").append(body);
  return base::Error{std::move(text)};
}

}  // namespace rozi::upload
