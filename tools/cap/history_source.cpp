// rozi-cap's lap history: the one the configured spool holds.
#include "cap/history_source.hpp"

#include "config/config.hpp"

namespace rozi::cap {

std::string DefaultHistoryPath() {
  std::string spool = config::DefaultSpoolDir();
  if (auto store = config::LoadConfig(config::DefaultConfigPath()); store.ok()) spool = (*store)->Get().SpoolDir;
  return spool + "/history.db";
}

}  // namespace rozi::cap
