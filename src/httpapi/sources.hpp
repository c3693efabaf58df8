// What the HTTP routes read: each part of the running service by the view it
// needs. Everything is read-only but the configuration store (POST
// /api/config saves through it) and the hubs (an event stream subscribes).
// Every referenced object outlives the server.
#pragma once

#include <string>

namespace rozi::config {
class ConfigStore;
}
namespace rozi::spool {
class Spool;
}
namespace rozi::upload {
class Uploader;
}
namespace rozi::live {
class Forwarder;
class Hub;
class LiveStore;
struct HistoryFigures;
struct IntakeFigures;
struct SamplerFigures;
}  // namespace rozi::live

namespace rozi::httpapi {

struct Sources {
  const live::LiveStore& live;
  config::ConfigStore& config;
  const spool::Spool& spool;
  const upload::Uploader& uploader;
  live::Hub& hub;     // the samples: GET /events
  live::Hub& lapHub;  // the laps the history keeps: GET /events/laps
  const live::IntakeFigures& intake;
  const live::SamplerFigures& sampler;
  const live::Forwarder& forwarder;
  const live::HistoryFigures& history;
  // The lap history's file; empty when the service keeps none.
  std::string historyPath;
};

}  // namespace rozi::httpapi
