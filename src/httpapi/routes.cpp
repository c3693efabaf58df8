// Route table and the small handlers bound to the runtime.
#include "httpapi/routes.hpp"

namespace rozi::httpapi {

namespace {

void health(const Request&, Response& res) {
  writeJSON(res, 200, [](base::JsonWriter& w) {
    w.BeginObject();
    w.PlainKey("ok");
    w.Bool(true);
    w.PlainKey("version");
    w.String(kVersion);
    w.EndObject();
  });
}

void notFound(const Request&, Response& res) {
  res.status = 404;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = "404 page not found\n";
}

bool isGet(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

}  // namespace

Handler securityHeaders(Handler next) {
  return [next = std::move(next)](const Request& req, Response& res) {
    res.SetHeader("X-Content-Type-Options", "nosniff");
    res.SetHeader("X-Frame-Options", "DENY");
    res.SetHeader("Content-Security-Policy",
                  "default-src 'self'; style-src 'self'; script-src 'self'; connect-src 'self'");
    next(req, res);
  };
}

Handler routes(live::Runtime& rt) {
  (void)rt;
  return securityHeaders([](const Request& req, Response& res) {
    if (isGet(req) && req.path == "/api/health") return health(req, res);
    notFound(req, res);
  });
}

}  // namespace rozi::httpapi
