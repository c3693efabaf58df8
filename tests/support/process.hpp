// Runs the built programs as processes for end-to-end tests: a chosen
// environment, output captured to files, bounded waits, signals.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace rozi::testsupport {

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Process {
 public:
  // env replaces the whole environment; outDir receives stdout and stderr files.
  // beforeExec runs in the child just before the program starts (limits and
  // the like).
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& outDir, const std::string& workDir = "",
          const std::function<void()>& beforeExec = nullptr)
      : out_(outDir + "/stdout." + std::to_string(++counter())), err_(outDir + "/stderr." + std::to_string(counter())) {
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::dup2(in, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
      if (beforeExec) beforeExec();
      std::vector<char*> argv;
      for (auto& a : argStore) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& v : envStore) envp.push_back(v.data());
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or nullopt if it has not ended within the bound (a death by
  // signal gives 128 + the signal).
  std::optional<int> Wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadFileText(out_); }
  std::string Stderr() const { return ReadFileText(err_); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace rozi::testsupport
