// Process entry: process-wide set-up, then the command dispatch.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "upload/http_client.hpp"

int main(int argc, char** argv) {
  // A peer that goes away mid-write must not kill the service.
  std::signal(SIGPIPE, SIG_IGN);
  // Each open event stream holds a socket and a wake-up descriptor; the soft
  // limit of 1024 would cap a dashboard-heavy box far below what it can serve.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  rozi::upload::GlobalInit();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = rozi::app::Main(args);
  std::fflush(stdout);
  return status;
}
