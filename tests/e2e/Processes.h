// Starting, waiting for and stopping the programs the desktop tests run (an X
// server, a window manager, a compositor, the program itself).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// Whether `done` came true within `timeout`, asked every 20 ms.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Variables set (a value) or removed (nullopt) in a started program's environment.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Starts a program in the folder `cwd` (this one when empty) with `env` changed in
// its environment, its output going to /dev/null and its error output to `err`
// when given; `keep_fd` stays open in it.
inline pid_t Spawn(const std::vector<std::string>& args, const EnvChanges& env = {}, int keep_fd = -1,
                   const std::filesystem::path& err = {}, const std::filesystem::path& cwd = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& [name, value] : env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    int err_fd = err.empty() ? null : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(err_fd < 0 ? null : err_fd, 2);
    for (int fd = 3; fd < 256; ++fd)
      if (fd != keep_fd) close(fd);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The exit code, or nullopt when the process has not ended within `timeout`.
inline std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> code;
  WaitUntil(
      [&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return code;
}

// Ends a started program (SIGTERM, then SIGKILL) and reaps it.
inline void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!WaitExit(pid, 5s)) {
    kill(pid, SIGKILL);
    WaitExit(pid, 5s);
  }
  pid = -1;
}

// Starts Xvfb with one screen of `screen` ("1024x768x24") on a display it finds
// free; returns the display's name (":N"), empty when it did not start.
inline std::string StartXvfb(const std::string& screen, pid_t& xvfb) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  xvfb = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"}, {},
               fds[1]);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

inline bool OnPath(const std::string& program) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace e2e
