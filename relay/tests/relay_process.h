#pragma once
// Starts the real nimbra-relay on a free loopback port and keeps what it
// writes to stderr, so tests can check both its behaviour and its log.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::relay::testing {

class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    args.insert(args.begin(), {NIMBRA_RELAY_BIN, "--listen", "127.0.0.1:0"});
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    err_fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(err_fd_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<std::size_t>(n));
      }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        auto nl = log_.find('\n');
        if (nl != std::string::npos) {
          std::string first = log_.substr(0, nl);
          const std::string prefix = "listening on 127.0.0.1:";
          if (first.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected first line: " + first);
          port_ = static_cast<std::uint16_t>(std::stoi(first.substr(prefix.size())));
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("relay did not report its port");
  }

  ~RelayProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    close(err_fd_);
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // The log as soon as it holds `needle`, or as it is after `limit`: lines
  // reach the test through a pipe and may trail the socket traffic.
  std::string log_with(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string now = log();
      if (now.find(needle) != std::string::npos || std::chrono::steady_clock::now() >= deadline) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Sends a signal and waits for the exit status (nullopt on time-out or an
  // abnormal end).
  std::optional<int> stop(int sig, std::chrono::milliseconds limit) {
    kill(pid_, sig);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  std::uint16_t port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::string log_;
};

}  // namespace nimbra::relay::testing
