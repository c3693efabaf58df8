// Route table, the state document, the configuration endpoints and the page
// files.
#include "httpapi/routes.hpp"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "base/json_reader.hpp"
#include "base/net.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "httpapi/metrics.hpp"
#include "httpapi/state_document.hpp"
#include "live/live_store.hpp"
#include "spool/spool.hpp"
#include "upload/uploader.hpp"
#include "webassets/web_assets.hpp"

namespace rozi::httpapi {

namespace {

void health(Response& res) {
  writeJSON(res, 200, [](base::JsonWriter& w) {
    w.BeginObject();
    w.PlainKey("ok");
    w.Bool(true);
    w.PlainKey("version");
    w.String(base::kVersion);
    w.EndObject();
  });
}

void notFound(Response& res) {
  res.status = 404;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = "404 page not found\n";
}

void readConfig(const config::ConfigStore& config, Response& res) {
  config::Config c = config.Get();
  c.APIKey.clear();  // the key never leaves the service
  writeJSON(res, 200, [&](base::JsonWriter& w) { config::WriteConfig(w, c); });
}

void serveFile(const Request& req, Response& res) {
  std::string_view path = req.path;
  if (path.empty() || path.front() != '/') return notFound(res);
  if (path == "/" || path == "/index.html") {
    path = "index.html";
  } else if (path == "/laps") {
    path = "laps.html";
  } else {
    path.remove_prefix(1);
  }
  const auto* f = webassets::FindWebFile(path);
  if (f == nullptr) return notFound(res);
  res.status = 200;
  res.SetHeader("Content-Type", f->contentType);
  res.body.assign(f->body);
}

bool isGet(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

bool isLoopbackIp(std::string_view host) {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().is_loopback();
  const auto v6 = addr.to_v6();
  if (v6.scope_id() != 0) return false;
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// Host and port of a Host header value or an origin's authority; the port is
// "" when absent.
std::pair<std::string, std::string> splitAuthority(std::string_view a) {
  if (auto hp = base::SplitHostPort(a); hp) return *hp;
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') return {std::string(a.substr(1, a.size() - 2)), ""};
  return {std::string(a), ""};
}

bool isThisMachine(std::string_view host) {
  if (isLoopbackIp(host) || base::EqualFold(host, "localhost")) return true;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return false;
  return name[0] != '\0' && base::EqualFold(host, name);
}

}  // namespace

void WriteError(Response& res, int status, std::string_view text) {
  writeJSON(res, status, [&](base::JsonWriter& w) {
    w.BeginObject();
    w.PlainKey("error");
    w.String(text);
    w.EndObject();
  });
}

bool setupAllowed(const Request& req) {
  if (!isLoopbackIp(req.peerHost)) return false;
  // A page in the user's own browser passes the peer test: a cross-site form
  // post, or a rebinding of its own host name to 127.0.0.1. The Host and Origin
  // headers tell those apart from the dashboard and from local tools.
  const std::string_view hostHeader = req.Header("Host");
  const auto [host, port] = splitAuthority(hostHeader);
  if (host.empty() || !isThisMachine(host)) return false;
  const std::string_view origin = req.Header("Origin");
  if (origin.empty()) return true;
  constexpr std::string_view kScheme = "http://";
  if (origin.substr(0, kScheme.size()) != kScheme) return false;
  const auto [oHost, oPort] = splitAuthority(origin.substr(kScheme.size()));
  const auto effective = [](const std::string& p) { return p.empty() ? std::string("80") : p; };
  return base::EqualFold(oHost, host) && effective(oPort) == effective(port);
}

void SetSecurityHeaders(Response& res) {
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("X-Frame-Options", "DENY");
  res.SetHeader("Content-Security-Policy",
                "default-src 'self'; style-src 'self'; script-src 'self'; connect-src 'self'");
}

Handler securityHeaders(Handler next) {
  return [next = std::move(next)](const Request& req, Response& res) {
    SetSecurityHeaders(res);
    next(req, res);
  };
}

base::Result<config::Config> DecodeConfigBody(std::string_view body) {
  // One JSON value from the first kConfigBodyLimit bytes; whatever follows it
  // is not read.
  auto doc = base::ParseJsonPrefix(body.substr(0, kConfigBodyLimit));
  if (!doc) return base::Error{"invalid JSON"};
  config::Config decoded;
  if (!config::DecodeConfigValue(*doc, "Config", decoded)) return base::Error{"invalid JSON"};
  return decoded;
}

void saveConfig(config::ConfigStore& config, const Request& req, Response& res) {
  if (!setupAllowed(req)) return WriteError(res, 403, "setup is only available from localhost");

  auto body = DecodeConfigBody(req.body);
  if (!body) return WriteError(res, 400, body.error().text);
  // The save flushes to storage (seconds on an SD card): it runs on the
  // server's worker, and this reply waits for it while the others go on. The
  // merge happens there too, just before the save, so that saves queued one
  // after the other each build on the last, and on a file that setup or a
  // hand edit changed meanwhile.
  // Only these five can change here (and none can be cleared).
  config::Config change;
  change.UDPAddress = std::move(body->UDPAddress);
  change.HTTPAddress = std::move(body->HTTPAddress);
  change.CloudURL = std::move(body->CloudURL);
  change.APIKey = std::move(body->APIKey);
  change.DeviceName = std::move(body->DeviceName);
  res.offThread = [&config, change = std::move(change)](Response& r) {
    const auto saved = config.Merge(change);
    if (saved.kind == config::UpdateOutcome::Kind::kRefused) return WriteError(r, 400, saved.error);
    if (!saved.ok()) return WriteError(r, 500, saved.error);
    writeJSON(r, 200, [](base::JsonWriter& w) {
      w.BeginObject();
      w.PlainKey("ok");
      w.Bool(true);
      w.PlainKey("restartRequired");
      w.Bool(true);
      w.EndObject();
    });
  };
}

Handler routes(const Sources& src, RouteOptions options) {
  auto exposition = std::make_shared<MetricsExposition>(src);
  // src by value: a set of references to objects that outlive the server.
  return securityHeaders([src, options, exposition](const Request& req, Response& res) {
    if (isGet(req)) {
      if (req.path == "/api/health") return health(res);
      if (req.path == "/metrics") return metrics(*exposition, res);
      if (req.path == "/api/state") return stateDocument(src, res);
      if (req.path == "/api/config") return readConfig(src.config, res);
      if (req.path == "/events") return events(src.hub, EventKind::kState, req, res, options.keepAlive);
      if (req.path == "/events/laps") return events(src.lapHub, EventKind::kLap, req, res, options.keepAlive);
      if (historyRoutes(src.historyPath, req, res)) return;
    } else if (req.method == "POST" && req.path == "/api/config") {
      return saveConfig(src.config, req, res);
    }
    if (isGet(req)) return serveFile(req, res);
    notFound(res);
  });
}

}  // namespace rozi::httpapi
