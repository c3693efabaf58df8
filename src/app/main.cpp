// Process entry: process-wide set-up, then the command dispatch.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "upload/http_client.hpp"

int main(int argc, char** argv) {
  // A peer that goes away mid-write must not kill the service.
  std::signal(SIGPIPE, SIG_IGN);
  rozi::upload::GlobalInit();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = rozi::app::Main(args);
  std::fflush(stdout);
  return status;
}
