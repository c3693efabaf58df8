// Shared by the upload tests: a configuration store and a spool in a temporary
// directory, an ingest server on 127.0.0.1, and an uploader wired to them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/file_ops.hpp"
#include "config/config.hpp"
#include "ingest_server.hpp"
#include "spool/spool.hpp"
#include "support/config_change.hpp"
#include "support/faulty_ops.hpp"
#include "support/temp_dir.hpp"
#include "upload/http_client.hpp"
#include "upload/uploader.hpp"

namespace rozi::uploadtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::HookOps;

inline const std::string kMagic("F1CAPV2\n", 8);
inline const std::string kKey = "rozi-test-key-7c1f";

// Test traffic goes straight to 127.0.0.1, whatever proxy the machine names;
// libcurl is set up before any test thread starts.
inline const bool kDirectAndReady = [] {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  upload::GlobalInit();
  return true;
}();

inline std::string sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : md) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xf]);
  }
  return hex;
}

inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Runs the uploader's task on its own thread; the destructor cancels it.
class RunningUploader {
 public:
  explicit RunningUploader(upload::Uploader& up)
      : done_(std::async(std::launch::async, [&up, token = stop_.get_token()] { up.Run(token); })) {}
  ~RunningUploader() {
    stop_.request_stop();
    done_.wait();
  }
  // Cancels, and tells whether Run returned within the bound.
  bool StopWithin(std::chrono::seconds bound) {
    stop_.request_stop();
    return done_.wait_for(bound) == std::future_status::ready;
  }

 private:
  std::stop_source stop_;
  std::future<void> done_;
};

// One uploader with everything it works on.
class Env {
 public:
  explicit Env(IngestServer::Handler handler = {}, std::optional<TlsIdentity> tls = std::nullopt)
      : server(std::move(handler), std::move(tls)) {
    auto st = config::LoadConfig(tmp / "edge.json");
    if (!st) throw std::runtime_error(st.error().text);
    store = std::move(*st);
    auto sp = spool::NewSpool(tmp / "spool", 15);
    if (!sp) throw std::runtime_error(sp.error().text);
    spool = std::move(*sp);
    Configure(server.URL(), kKey);
  }

  // Saves the cloud settings (with the shortest upload interval).
  void Configure(const std::string& url, const std::string& key) {
    config::Config c = store->Get();
    c.CloudURL = url;
    c.APIKey = key;
    c.UploadIntervalMS = 250;
    if (auto st = store->Update(testsupport::ReplaceWith(c)); !st.ok()) throw std::runtime_error(st.error);
  }

  // Opens the spool afresh, so that its tally of waiting bytes takes in the
  // files put there since; before Make.
  void ReopenSpool() {
    spool.reset();
    auto sp = spool::NewSpool(tmp / "spool", 15);
    if (!sp) throw std::runtime_error(sp.error().text);
    spool = std::move(*sp);
  }

  upload::Uploader& Make(upload::HttpClientOptions options = {}) {
    uploader = std::make_unique<upload::Uploader>(*store, *spool, std::make_unique<upload::HttpClient>(options),
                                                  upload::UploaderOptions{&ops});
    return *uploader;
  }
  upload::Uploader& Make(std::chrono::milliseconds timeout) { return Make(upload::HttpClientOptions{timeout, {}}); }

  // One cycle with the current settings.
  void Cycle() { uploader->cycle(std::stop_token(), store->Get()); }

  std::string Dir(const std::string& sub) const { return tmp / ("spool/" + sub); }
  std::string Put(const std::string& sub, const std::string& name, const std::string& content) const {
    const std::string path = Dir(sub) + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      throw std::runtime_error("cannot write " + path);
    }
    ::close(fd);
    return path;
  }
  std::string Batch(const std::string& name, const std::string& content) const { return Put("batches", name, content); }
  std::string Raw(const std::string& name, const std::string& content) const { return Put("raw", name, content); }
  // Names left in a spool sub-directory, sorted.
  std::vector<std::string> Left(const std::string& sub) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir(sub))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempDir tmp;
  IngestServer server;
  std::unique_ptr<config::ConfigStore> store;
  std::unique_ptr<spool::Spool> spool;
  HookOps ops;
  std::unique_ptr<upload::Uploader> uploader;
};

}  // namespace rozi::uploadtest
