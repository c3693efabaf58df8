// The four commands of the rozi program. Each returns the process exit status;
// fatal errors are logged and end the process with status 1.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace rozi::app {

// Dispatch: version, setup, status, or run (also for no word or an unknown one).
int Main(const std::vector<std::string>& args);

int setupCommand(const std::vector<std::string>& args, const std::string& configPath);
int statusCommand(const std::string& configPath);

// Runs the service until SIGINT or SIGTERM; an error only when it cannot start
// or the HTTP server fails.
base::Status run(const std::string& configPath);

}  // namespace rozi::app
